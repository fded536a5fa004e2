// The actions under a message of the conversation on screen: Copy (the text without leaked
// tool-call markup; "Copied" for 2 s), Edit (the user's messages), Regenerate, Delete, and the
// summary of a finished answer's tool calls. What they do to the conversation is the core's.
import { useEffect, useRef, useState } from 'preact/hooks';
import { renderMarkdown } from './markdown';
import type { ChatModel } from './model';
import { copyText, offersToolSummary, stripLeakedToolCallMarkup } from './toolSummary';
import type { ChatMessage } from './types';

export const COPIED_MS = 2000;

/** The text box that replaces a user message while it is edited. Enter sends, Shift+Enter breaks
 *  the line, Escape gives up. */
export function EditBox({ model, m, onDone }: { model: ChatModel; m: ChatMessage; onDone: () => void }) {
  const [text, setText] = useState(m.content);
  const ref = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
  }, []);
  const submit = async () => {
    if (!text.trim()) return;
    onDone();
    await model.editMessage(m.id, text);
  };
  return (
    <div class="edit-box">
      <textarea
        ref={ref}
        aria-label="Edit message"
        value={text}
        rows={Math.min(10, Math.max(2, text.split('\n').length))}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
            e.preventDefault();
            void submit();
          } else if (e.key === 'Escape') onDone();
        }}
      />
      <div class="edit-actions">
        <span class="edit-note">Later messages are removed and this one is sent again.</span>
        <button type="button" class="ghost-btn small" onClick={onDone}>
          Cancel
        </button>
        <button type="button" class="primary-btn small" disabled={!text.trim()} onClick={() => void submit()}>
          Save &amp; send
        </button>
      </div>
    </div>
  );
}

export function MessageActions({ model, m, onEdit }: { model: ChatModel; m: ChatMessage; onEdit: () => void }) {
  const [copied, setCopied] = useState(false);
  const [summary, setSummary] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  if (m.isStreaming) return null;
  const busy = !!model.current?.streaming || (model.current?.state?.status ?? 'idle') !== 'idle';
  const copy = async () => {
    if (!(await copyText(stripLeakedToolCallMarkup(m.content)))) {
      model.notify('The text could not be copied.', 'error', 3000);
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  const toggleSummary = async () => {
    if (summary !== null) return setSummary(null);
    const text = await model.toolSummary(m.id);
    if (typeof text === 'string') setSummary(text);
  };
  return (
    <>
      {summary !== null && (
        <div class="tool-calls-summary" aria-label="Tool summary">
          <div class="md" dangerouslySetInnerHTML={{ __html: renderMarkdown(summary) }} />
        </div>
      )}
      <div class="message-actions" role="toolbar" aria-label="Message actions">
        <button type="button" class={`act${copied ? ' copied' : ''}`} onClick={() => void copy()} aria-live="polite">
          {copied ? '✓ Copied' : 'Copy'}
        </button>
        {m.role === 'user' && (
          <button type="button" class="act" disabled={busy} onClick={onEdit}>
            Edit
          </button>
        )}
        <button type="button" class="act" disabled={busy} onClick={() => void model.regenerate(m.id)}>
          Regenerate
        </button>
        <button type="button" class="act" disabled={busy} onClick={() => void model.deleteMessage(m.id)}>
          Delete
        </button>
        {offersToolSummary(m) && (
          <button type="button" class="act" aria-expanded={summary !== null} onClick={() => void toggleSummary()}>
            {summary !== null ? 'Hide tool summary' : 'Tool summary'}
          </button>
        )}
      </div>
    </>
  );
}
