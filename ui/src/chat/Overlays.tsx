// What stands above the chat: the confirmation dialog, the delete question, the attention banner,
// the drop overlay and the notices.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ChatModel } from './model';
import type { PendingConfirmation } from './types';

export function ConfirmDialog({ model, c }: { model: ChatModel; c: PendingConfirmation }) {
  const cancelRef = useRef<HTMLButtonElement>(null);
  // The safe choice has the focus: Enter never confirms by accident.
  useEffect(() => cancelRef.current?.focus(), [c.toolCall.id]);
  const answer = (ok: boolean) => model.confirm(c, ok);
  return (
    <div class="backdrop" onClick={(e) => e.target === e.currentTarget && answer(false)}>
      <div
        class={`dialog risk-${c.risk}`}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="confirm-title"
        onKeyDown={(e) => {
          if (e.key === 'Escape') answer(false);
        }}
      >
        <h2 id="confirm-title">Action Required</h2>
        <p>This action requires your confirmation</p>
        <div class="confirm-tool">{c.toolCall.name}</div>
        <pre class="confirm-args">{JSON.stringify(c.toolCall.arguments ?? {}, null, 2)}</pre>
        {c.risk !== 'low' && (
          <p class="warning">
            <strong>Warning:</strong> This action {c.risk === 'high' ? 'may make permanent changes to your system' : 'will modify files or settings'}. Please review carefully before confirming.
          </p>
        )}
        <div class="dialog-actions">
          <button type="button" ref={cancelRef} class="ghost-btn" onClick={() => answer(false)}>
            Cancel
          </button>
          <button type="button" class={c.risk === 'high' ? 'danger-btn' : 'primary-btn'} onClick={() => answer(true)}>
            Confirm
          </button>
        </div>
      </div>
    </div>
  );
}

export function DeleteDialog({ title, count, question, onDone }: {
  title: string;
  count: number;
  question?: { title: string; text: string } | null;
  onDone: (ok: boolean) => void;
}) {
  const cancelRef = useRef<HTMLButtonElement>(null);
  useEffect(() => cancelRef.current?.focus(), []);
  const noun = count === 1 ? 'chat' : 'chats';
  const heading = question?.title ?? `Delete ${count === 1 ? `“${title}”` : `${count} ${noun}`}?`;
  const text = question?.text ?? `This action cannot be undone. All messages in the selected ${noun} will be permanently removed.`;
  return (
    <div class="backdrop" onClick={(e) => e.target === e.currentTarget && onDone(false)}>
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="delete-title" onKeyDown={(e) => e.key === 'Escape' && onDone(false)}>
        <h2 id="delete-title">{heading}</h2>
        <p>{text}</p>
        <div class="dialog-actions">
          <button type="button" ref={cancelRef} class="ghost-btn" onClick={() => onDone(false)}>
            Cancel
          </button>
          <button type="button" class="danger-btn" onClick={() => onDone(true)}>
            Delete
          </button>
        </div>
      </div>
    </div>
  );
}

/** Another conversation needs the user: a confirmation first, then a question. */
export function AttentionBanner({ model }: { model: ChatModel }) {
  const [dismissed, setDismissed] = useState<Set<string>>(new Set());
  const here = model.current?.id;
  const titleOf = (id: string, fallback?: string | null) =>
    fallback ?? [...(model.list?.pinned ?? []), ...(model.list?.uncategorized ?? []), ...(model.list?.folderGroups.flatMap((g) => g.conversations) ?? [])].find((c) => c.id === id)?.title ?? 'Another chat';
  let item: { id: string; kind: string; text: string } | undefined;
  for (const c of model.confirmations) {
    if (c.conversationId === here || dismissed.has(`${c.conversationId}:confirm`)) continue;
    item = { id: c.conversationId, kind: 'confirm', text: `${titleOf(c.conversationId, c.conversationTitle)} needs confirmation for ${c.toolCall.name}` };
    break;
  }
  if (!item)
    for (const [id, s] of Object.entries(model.states)) {
      if (id === here || s.state?.status !== 'waiting_human_input' || dismissed.has(`${id}:input`)) continue;
      item = { id, kind: 'input', text: `${titleOf(id)} is waiting for your input` };
      break;
    }
  if (!item) return null;
  const it = item;
  const remember = () => setDismissed(new Set([...dismissed, `${it.id}:${it.kind}`]));
  return (
    <div class="attention-banner" role="status">
      <span>{it.text}</span>
      <button type="button" class="ghost-btn" onClick={() => { remember(); void model.select(it.id); }}>
        Go to chat
      </button>
      <button type="button" class="ghost-btn" onClick={remember}>
        Dismiss
      </button>
    </div>
  );
}

export function DropOverlay() {
  return (
    <div class="drop-overlay" aria-live="polite">
      <div class="drop-title">Drop files or folders to attach</div>
      <div class="drop-text">Images, documents, code files, folders, and more</div>
    </div>
  );
}

export function Notices({ model }: { model: ChatModel }) {
  return (
    <div class="notices" aria-live="polite">
      {model.notices.map((n) => (
        <div key={n.id} class={`notice notice-${n.type}`} role={n.type === 'error' ? 'alert' : 'status'}>
          <span>{n.message}</span>
          <button type="button" class="icon-btn" aria-label="Dismiss" onClick={() => model.dismissNotice(n.id)}>
            ×
          </button>
          {n.duration > 0 && <span class="notice-bar" style={{ animationDuration: `${n.duration}ms` }} />}
        </div>
      ))}
    </div>
  );
}
