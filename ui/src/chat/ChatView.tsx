// The conversation on screen: messages with Markdown rendered as it streams, reasoning apart and
// collapsible, tool calls as cards in their positions. Only the last four messages and streaming
// ones are always rendered in full; older ones render when they come near the screen.
import { Fragment } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ChatModel } from './model';
import { renderMarkdown } from './markdown';
import { EditBox, MessageActions } from './MessageActions';
import type { Attachment, ChatMessage, Segment, ToolCall, ToolResult } from './types';
import { ResultImages, StoredImage } from './images';
import { LEAVE_BOTTOM_EVENT } from './MessageRail';

const TOOL_ICONS: Array<[RegExp, string]> = [
  [/^(exec|run_|process|background|write_wsl)/, '⌘'],
  [/(file|directory|folder|search_codebase)/, '📄'],
  [/(web|url|webpage|download)/, '🌐'],
  [/^git/, '⎇'],
  [/(screenshot|computer|mouse|keyboard|screen)/, '🖥'],
  [/(memory|daily_log)/, '🧠'],
  [/ask_human/, '❓'],
];

function toolIcon(name: string): string {
  return TOOL_ICONS.find(([re]) => re.test(name))?.[1] ?? '🔧';
}

export function toolLabel(name: string): string {
  return name
    .split(/[_\s]+/)
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(' ');
}

/** One line that says what a call does: its command, path, query or address. */
function callSummary(c: ToolCall): string {
  const a = (c.arguments ?? {}) as Record<string, unknown>;
  for (const k of ['command', 'path', 'file_path', 'query', 'url', 'question', 'pattern', 'directory']) {
    if (typeof a[k] === 'string' && a[k]) return String(a[k]);
  }
  return c.rawArguments && c.rawArguments !== '{}' ? c.rawArguments : '';
}

function resultText(r: ToolResult | undefined): string {
  if (!r) return '';
  if (r.error) return r.error;
  const v = r.result as Record<string, unknown> | string | null;
  if (typeof v === 'string') return v;
  if (v && typeof v === 'object') {
    const out = [v.stdout, v.output, v.content].find((x) => typeof x === 'string');
    if (typeof out === 'string') return out + (typeof v.stderr === 'string' && v.stderr ? `\n${v.stderr}` : '');
  }
  return JSON.stringify(v, null, 2);
}

function duration(c: ToolCall, r: ToolResult | undefined, now: number): string {
  const ms = r?.duration ?? (c.startedAt && c.status === 'running' ? now - c.startedAt : undefined);
  if (ms === undefined) return '';
  return ms < 1000 ? `${ms} ms` : `${(ms / 1000).toFixed(1)} s`;
}

function ToolCard({ call, result }: { call: ToolCall; result?: ToolResult }) {
  const [open, setOpen] = useState(false);
  const outRef = useRef<HTMLPreElement>(null);
  const status = result ? (result.error ? 'error' : 'completed') : call.status;
  const text = resultText(result);
  useEffect(() => {
    if (open && outRef.current) outRef.current.scrollTop = outRef.current.scrollHeight;
  }, [open, text]);
  const statusText = { pending: 'waiting', running: 'running', completed: 'done', error: 'failed' }[status] ?? status;
  return (
    <div class={`tool-card tool-${status}`} data-tool-call={call.id}>
      <button type="button" class="tool-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class="tool-icon" aria-hidden="true">{toolIcon(call.name)}</span>
        <span class="tool-name">{toolLabel(call.name)}</span>
        <span class="tool-summary">{callSummary(call)}</span>
        <span class={`tool-status status-${status}`}>{statusText}</span>
        <span class="tool-duration">{duration(call, result, Date.now())}</span>
      </button>
      {open && (
        <div class="tool-body">
          <div class="tool-section-label">Arguments</div>
          <pre class="tool-args">{JSON.stringify(call.arguments ?? {}, null, 2)}</pre>
          {text && (
            <>
              <div class="tool-section-label">{result?.error ? 'Error' : 'Output'}</div>
              <pre class="tool-output" ref={outRef}>{text}</pre>
            </>
          )}
        </div>
      )}
    </div>
  );
}

function Markdown({ text, streaming }: { text: string; streaming?: boolean }) {
  return <div class="md" dangerouslySetInnerHTML={{ __html: renderMarkdown(text, streaming) }} />;
}

function Reasoning({ text, live, seconds }: { text: string; live: boolean; seconds?: number }) {
  const [open, setOpen] = useState(false);
  const label = live ? 'Thinking…' : seconds ? `Thought for ${seconds} s` : 'Thought';
  return (
    <details class={`reasoning${live ? ' live' : ''}`} open={open || live} onToggle={(e) => setOpen((e.target as HTMLDetailsElement).open)}>
      <summary>{label}</summary>
      <div class="reasoning-text">{text}</div>
    </details>
  );
}

function AttachmentChip({ a }: { a: Attachment }) {
  const icon = a.type === 'directory' ? '📁' : a.type === 'image' ? '🖼' : '📄';
  return (
    <span class="attachment-chip" title={a.path ?? a.name}>
      {a.type === 'image' && a.preview?.startsWith('data:image/') ? (
        <img src={a.preview} alt="" class="attachment-thumb" />
      ) : a.type === 'image' && a._imageRef ? (
        <StoredImage imageRef={a._imageRef} alt="" class="attachment-thumb" />
      ) : (
        <span aria-hidden="true">{icon}</span>
      )}
      <span class="attachment-name">{a.name}</span>
      {a.preview && a.type === 'directory' && <span class="attachment-meta">{a.preview}</span>}
    </span>
  );
}

type Part =
  | { kind: 'reasoning'; pos: number; seg: Segment; last: boolean }
  | { kind: 'content'; pos: number; seg: Segment }
  | { kind: 'tool'; pos: number; call: ToolCall };

function parts(m: ChatMessage): Part[] {
  const out: Part[] = [];
  const rs = m.reasoningSegments ?? [];
  rs.forEach((seg, i) => out.push({ kind: 'reasoning', pos: seg.position, seg, last: i === rs.length - 1 }));
  for (const seg of m.contentSegments ?? []) out.push({ kind: 'content', pos: seg.position, seg });
  for (const call of m.toolCalls ?? []) out.push({ kind: 'tool', pos: call.position ?? 1e9, call });
  return out.sort((a, b) => a.pos - b.pos);
}

function AssistantBody({ m }: { m: ChatMessage }) {
  const ps = parts(m);
  const hasSegments = (m.contentSegments?.length ?? 0) > 0;
  const results = new Map((m.toolResults ?? []).map((r) => [r.toolCallId, r]));
  const streamingText = !!m.isStreaming;
  // A finished message whose text was changed after its segments (an error line, the stop note)
  // shows its whole text; segments place text around the tool calls.
  const segText = (m.contentSegments ?? []).map((s) => s.content).join('');
  const tail = hasSegments && m.content.startsWith(segText) ? m.content.slice(segText.length) : '';
  const reasoningOnly = !hasSegments && m.reasoning && !m.reasoningSegments?.length;
  return (
    <div class="assistant-body">
      {reasoningOnly && <Reasoning text={m.reasoning!} live={streamingText && !m.content} />}
      {ps.map((p) =>
        p.kind === 'reasoning' ? (
          <Reasoning key={p.seg.id} text={p.seg.content} live={streamingText && p.last && !m.content} />
        ) : p.kind === 'content' ? (
          hasSegments ? <Markdown key={p.seg.id} text={p.seg.content} streaming={streamingText} /> : null
        ) : (
          <Fragment key={p.call.id}>
            <ToolCard call={p.call} result={results.get(p.call.id)} />
            {results.get(p.call.id) && <ResultImages result={results.get(p.call.id)!} />}
          </Fragment>
        ),
      )}
      {!hasSegments && m.content && <Markdown text={m.content} streaming={streamingText} />}
      {hasSegments && !segText && m.content && <Markdown text={m.content} streaming={streamingText} />}
      {tail.trim() && <Markdown text={tail} />}
      {streamingText && !m.content && !ps.length && <div class="typing" aria-label="Working">●●●</div>}
    </div>
  );
}

function MessageRow({ model, m }: { model: ChatModel; m: ChatMessage }) {
  const [editing, setEditing] = useState(false);
  return (
    <article class={`message message-${m.role}${m.isStreaming ? ' streaming' : ''}`} data-message-id={m.id} aria-label={m.role === 'user' ? 'You' : 'Veltra'}>
      {m.role === 'user' && editing ? (
        <EditBox model={model} m={m} onDone={() => setEditing(false)} />
      ) : m.role === 'user' ? (
        <div class="user-bubble">
          {!!m.attachments?.length && (
            <div class="attachments">
              {m.attachments.map((a) => (
                <AttachmentChip key={a.id} a={a} />
              ))}
            </div>
          )}
          <div class="user-text">{m.content}</div>
        </div>
      ) : (
        <AssistantBody m={m} />
      )}
      {!editing && <MessageActions model={model} m={m} onEdit={() => setEditing(true)} />}
    </article>
  );
}

/** An older message renders in full once it comes near the screen. */
function LazyMessage({ model, m }: { model: ChatModel; m: ChatMessage }) {
  const ref = useRef<HTMLDivElement>(null);
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (shown || !ref.current) return;
    const io = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setShown(true);
    }, { rootMargin: '800px 0px' });
    io.observe(ref.current);
    return () => io.disconnect();
  }, [shown]);
  if (shown) return <MessageRow model={model} m={m} />;
  return (
    <div ref={ref} class="message-placeholder" data-message-id={m.id}>
      {m.content.slice(0, 200)}
    </div>
  );
}

export function MessageList({ model, messages }: { model: ChatModel; messages: ChatMessage[] }) {
  const scroller = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const lastTop = useRef(0);
  const [away, setAway] = useState(false);
  const positions = useRef(new Map<string, number>());
  const convId = model.current?.id;

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const saved = convId ? positions.current.get(convId) : undefined;
    if (saved !== undefined) {
      el.scrollTop = saved;
      stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
    } else {
      el.scrollTop = el.scrollHeight;
      stick.current = true;
    }
    setAway(!stick.current);
  }, [convId]);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  });
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const leave = () => {
      stick.current = false;
      setAway(true);
    };
    el.addEventListener(LEAVE_BOTTOM_EVENT, leave);
    return () => el.removeEventListener(LEAVE_BOTTOM_EVENT, leave);
  }, []);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    // Following the newest message ends as soon as the list moves up (the first steps of a smooth
    // scroll upwards are still near the bottom), and resumes at the bottom.
    const fromBottom = el.scrollHeight - el.scrollTop - el.clientHeight;
    const movedUp = el.scrollTop < lastTop.current - 1;
    lastTop.current = el.scrollTop;
    stick.current = fromBottom < 40 && !(movedUp && fromBottom > 1);
    if (convId) positions.current.set(convId, el.scrollTop);
    if (away === stick.current) setAway(!stick.current);
  };
  const onClick = (e: MouseEvent) => {
    const btn = (e.target as HTMLElement).closest('[data-copy]');
    if (!btn) return;
    const code = btn.closest('pre')?.querySelector('code')?.textContent ?? '';
    void navigator.clipboard?.writeText(code).then(() => {
      btn.textContent = 'Copied';
      setTimeout(() => (btn.textContent = 'Copy'), 2000);
    }, () => undefined);
  };
  const lastFour = messages.length - 4;
  return (
    <div class="messages-wrap">
      <div class="messages" ref={scroller} onScroll={onScroll} onClick={onClick} role="log" aria-label="Messages" aria-live="polite">
        <div class="message-column">
          {messages.map((raw, i) => {
            const m = model.viewOf(raw);
            return i >= lastFour || m.isStreaming ? <MessageRow key={m.id} model={model} m={m} /> : <LazyMessage key={m.id} model={model} m={m} />;
          })}
        </div>
      </div>
      {away && (
        <button
          type="button"
          class="jump-latest"
          onClick={() => {
            const el = scroller.current;
            if (el) el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
            stick.current = true;
            setAway(false);
          }}
        >
          Jump to latest ↓
        </button>
      )}
    </div>
  );
}
