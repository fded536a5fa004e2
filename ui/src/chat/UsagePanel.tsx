// The header's usage panel: how much of the model's context the conversation on screen uses, and,
// opened, what the model has seen in it (files read, pages found, screenshots).
import { useState } from 'preact/hooks';
import type { ContextItem, UsageInfo } from './types';

export function compactTokens(n: number): string {
  if (n < 1000) return String(n);
  if (n < 1_000_000) return `${(n / 1000).toFixed(n < 10_000 ? 1 : 0).replace(/\.0$/, '')}k`;
  return `${(n / 1_000_000).toFixed(1).replace(/\.0$/, '')}M`;
}

const ITEM_ICONS: Record<ContextItem['type'], string> = { file: '📄', url: '🌐', image: '🖼' };

export function UsagePanel({ usage }: { usage: UsageInfo | null }) {
  const [open, setOpen] = useState(false);
  if (!usage || (!usage.usage && !usage.contextItems.length)) return null;
  const u = usage.usage;
  const used = u ? (u.currentContextTokens || u.promptTokens) : 0;
  const limit = u?.contextLimit || 0;
  const ratio = limit ? Math.min(1, used / limit) : 0;
  const items = usage.contextItems;
  return (
    <div class="usage-panel">
      <button
        type="button"
        class={`usage-toggle${ratio > 0.8 ? ' usage-high' : ''}`}
        aria-expanded={open}
        aria-label="Context usage"
        title={u ? `${used.toLocaleString('en-US')} of ${limit.toLocaleString('en-US')} tokens; ${u.totalTokens.toLocaleString('en-US')} used in total` : 'Context'}
        onClick={() => setOpen(!open)}
      >
        <span class="usage-meter" aria-hidden="true">
          <span class="usage-fill" style={{ width: `${Math.round(ratio * 100)}%` }} />
        </span>
        <span class="usage-figures">{u ? `${compactTokens(used)} / ${compactTokens(limit)}` : '—'}</span>
        {items.length > 0 && <span class="usage-count">{items.length}</span>}
      </button>
      {open && (
        <div class="usage-popover" role="dialog" aria-label="Context">
          <div class="usage-title">Context</div>
          {items.length === 0 ? (
            <div class="usage-empty">Nothing read yet</div>
          ) : (
            <ul class="usage-items">
              {items.map((it) => (
                <li key={it.id} class={`usage-item usage-${it.type}`} title={it.path ?? it.name}>
                  <span aria-hidden="true">{ITEM_ICONS[it.type] ?? '•'}</span>
                  <span class="usage-item-name">{it.name}</span>
                  {it.tokenEstimate !== undefined && <span class="usage-item-tokens">~{compactTokens(it.tokenEstimate)}</span>}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
