// Navigation through the conversation on screen: the first and last message of each side and the
// end, and a smooth scroll to the bottom whenever the number of messages changes.
import { useEffect, useRef } from 'preact/hooks';
import type { ChatMessage } from './types';
import './pickers.css';

function scroller(): HTMLElement | null {
  return document.querySelector<HTMLElement>('.messages[role="log"]');
}

export function scrollMessagesToBottom(): void {
  const el = scroller();
  if (el) el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
}

/** Sent to the message list when the user moves away from its bottom other than by scrolling. */
export const LEAVE_BOTTOM_EVENT = 'veltra-leave-bottom';

function scrollToMessage(id: string): void {
  const list = scroller();
  const el = list?.querySelector<HTMLElement>(`[data-message-id="${CSS.escape(id)}"]`);
  if (!list || !el) return;
  // The list stops following the newest message first, or a render during the smooth scroll
  // would put it back at the bottom.
  list.dispatchEvent(new CustomEvent(LEAVE_BOTTOM_EVENT));
  el.scrollIntoView({ behavior: 'smooth', block: 'start' });
}

export interface RailTarget {
  key: string;
  label: string;
  title: string;
  messageId?: string;
}

/** The rail's targets, or none below 2 messages. */
export function railTargets(messages: Pick<ChatMessage, 'id' | 'role'>[]): RailTarget[] {
  if (messages.length < 2) return [];
  const users = messages.filter((m) => m.role === 'user');
  const replies = messages.filter((m) => m.role === 'assistant');
  const out: RailTarget[] = [];
  const add = (key: string, label: string, title: string, m: { id: string } | undefined) => {
    if (m) out.push({ key, label, title, messageId: m.id });
  };
  add('first-user', '⤒ You', 'First user message', users[0]);
  add('first-assistant', '⤒ Veltra', 'First assistant message', replies[0]);
  add('last-user', '⤓ You', 'Last user message', users[users.length - 1]);
  add('last-assistant', '⤓ Veltra', 'Last assistant message', replies[replies.length - 1]);
  out.push({ key: 'end', label: 'End', title: 'Scroll to the bottom' });
  return out;
}

export function MessageRail({ conversationId, messages }: { conversationId: string; messages: ChatMessage[] }) {
  const seen = useRef<{ id: string; count: number } | null>(null);
  // A new message (sent, answered or deleted) scrolls smoothly to the bottom; switching
  // conversations keeps the position the list restores.
  useEffect(() => {
    const before = seen.current;
    seen.current = { id: conversationId, count: messages.length };
    if (before && before.id === conversationId && before.count !== messages.length) scrollMessagesToBottom();
  }, [conversationId, messages.length]);
  const targets = railTargets(messages);
  if (!targets.length) return null;
  return (
    <nav class="message-rail" aria-label="Message navigation">
      {targets.map((t) => (
        <button
          type="button"
          key={t.key}
          class={`rail-btn rail-${t.key}`}
          title={t.title}
          aria-label={t.messageId ? t.title : undefined}
          onClick={() => (t.messageId ? scrollToMessage(t.messageId) : scrollMessagesToBottom())}
        >
          {t.label}
        </button>
      ))}
    </nav>
  );
}
