// The composer: Enter sends, Shift+Enter breaks the line, the box grows to 200 px; attachments by
// the file and folder choosers (or a path), by drop (files and chats) and by paste; the thinking switch; send
// becomes stop while the agent works; an ask_human question is answered from here.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ChatModel } from './model';
import { CONVERSATIONS_MIME } from './Sidebar';

export function Composer({ model, inputRef }: { model: ChatModel; inputRef: { current: HTMLTextAreaElement | null } }) {
  const [text, setText] = useState('');
  const [pathsOpen, setPathsOpen] = useState(false);
  const [paths, setPaths] = useState('');
  const [dragging, setDragging] = useState(false);
  const fileRef = useRef<HTMLInputElement>(null);
  const [picking, setPicking] = useState(false);
  // The desktop's choosers when this run has them; else the browser's file input, and a box for
  // the path of a folder (a browser cannot hand over a folder's path).
  const fallback = (kind: 'files' | 'folder') => (kind === 'files' ? fileRef.current?.click() : setPathsOpen((o) => !o));
  const pick = async (kind: 'files' | 'folder') => {
    if (!model.settings?.fileDialogs) return fallback(kind);
    setPicking(true);
    try {
      if (!(await model.pickAttachments(kind))) fallback(kind);
    } finally {
      setPicking(false);
    }
  };
  const cur = model.current;
  const status = cur?.state?.status ?? 'idle';
  const question = cur?.question ?? null;
  const waitingInput = status === 'waiting_human_input' || !!question;
  const busy = !waitingInput && (status !== 'idle' || !!cur?.streaming);
  const disabled = status === 'waiting_confirmation';
  const attachments = model.attachments();

  useEffect(() => {
    const el = inputRef.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(200, el.scrollHeight)}px`;
  }, [text]);

  const send = async () => {
    if (disabled) return;
    if (!text.trim() && !attachments.length) return;
    const t = text.trim();
    setText('');
    const ok = await model.send(t);
    if (!ok) setText(t);
  };

  const onDrop = (e: DragEvent) => {
    setDragging(false);
    const dt = e.dataTransfer;
    if (!dt) return;
    e.preventDefault();
    const chats = dt.getData(CONVERSATIONS_MIME);
    if (chats) {
      try {
        const ids = JSON.parse(chats);
        if (Array.isArray(ids)) void model.attachConversations(ids.filter((x) => typeof x === 'string'));
      } catch {
        /* not ours */
      }
      return;
    }
    // The desktop window reports dropped paths itself; its drop is not handled twice.
    if (model.droppedByWebView()) return;
    if (dt.files?.length) void model.attachFiles(Array.from(dt.files));
  };

  return (
    <div
      class={`composer${dragging ? ' dragging' : ''}`}
      onDragOver={(e) => {
        const types = e.dataTransfer?.types ?? [];
        if (types.includes('Files') || types.includes(CONVERSATIONS_MIME)) {
          e.preventDefault();
          setDragging(true);
        }
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={onDrop}
    >
      {question && (
        <div class="input-banner" role="status">
          <div class="banner-title">Agent needs your input</div>
          <div class="banner-question">{question}</div>
          <div class="banner-hint">Type your response below and press Enter to resume.</div>
        </div>
      )}
      {attachments.length > 0 && (
        <ul class="pending-attachments" aria-label="Attachments">
          {attachments.map((a) => (
            <li key={a.id} class="attachment-chip">
              <span aria-hidden="true">{a.type === 'directory' ? '📁' : a.type === 'image' ? '🖼' : '📄'}</span>
              <span class="attachment-name">{a.name}</span>
              {a.preview && a.type !== 'image' && <span class="attachment-meta">{a.type === 'directory' ? a.preview : `${a.size} B`}</span>}
              <button type="button" class="icon-btn" aria-label={`Remove ${a.name}`} onClick={() => model.removeAttachment(a.id)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      {pathsOpen && (
        <div class="paths-form">
          <input
            aria-label="Paths to attach"
            placeholder="Absolute path of a folder (or of files, separated by commas)"
            value={paths}
            ref={(el) => el?.focus()}
            onInput={(e) => setPaths((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                const list = paths.split(/[\n,]/).map((p) => p.trim()).filter(Boolean);
                if (list.length) void model.attachPaths(list);
                setPaths('');
                setPathsOpen(false);
              } else if (e.key === 'Escape') setPathsOpen(false);
            }}
          />
        </div>
      )}
      <div class="composer-box">
        <textarea
          ref={inputRef}
          class="composer-input"
          aria-label={question ? 'Your answer' : 'Message'}
          placeholder={question ? 'Type your answer…' : disabled ? 'Waiting for your confirmation…' : 'Ask Veltra to do something…'}
          rows={1}
          value={text}
          disabled={disabled}
          onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              if (!busy) void send();
              else if (text.trim()) void send();
            }
          }}
          onPaste={(e) => {
            const files = Array.from(e.clipboardData?.files ?? []).filter((f) => f.type.startsWith('image/'));
            if (files.length) {
              e.preventDefault();
              void model.attachFiles(files);
            }
          }}
        />
        <div class="composer-bar">
          <button type="button" class="ghost-btn" disabled={picking} onClick={() => void pick('files')} title="Attach files">
            Files
          </button>
          <button type="button" class="ghost-btn" disabled={picking} onClick={() => void pick('folder')} title="Attach a folder">
            Folder
          </button>
          <input
            ref={fileRef}
            type="file"
            multiple
            hidden
            onChange={(e) => {
              const input = e.target as HTMLInputElement;
              if (input.files) void model.attachFiles(Array.from(input.files));
              input.value = '';
            }}
          />
          <label class="switch">
            <input type="checkbox" checked={!!model.settings?.thinking} onChange={(e) => void model.setThinking((e.target as HTMLInputElement).checked)} />
            <span>Thinking</span>
          </label>
          <span class="spacer" />
          {text && <span class="char-count">{text.length}</span>}
          {busy && !text.trim() ? (
            <button type="button" class="stop-btn" onClick={() => model.stopRun()} aria-label="Stop">
              Stop
            </button>
          ) : (
            <button type="button" class="send-btn" onClick={() => void send()} disabled={disabled || (!text.trim() && !attachments.length)} aria-label="Send">
              Send
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
