// Selection mode of the sidebar: a click toggles a row, Shift+click selects every visible row
// between the last clicked one and this one (pinned, folder groups, uncategorised: the order on
// screen), "Select visible" selects all that show, "Clear" empties the selection and "Delete
// selected" asks before deleting. Ids that no longer exist leave the selection.
import { useEffect, useState } from 'preact/hooks';
import type { ListView } from './types';

/** Ids of the rows on screen, in screen order (a collapsed folder shows none while not searching). */
export function visibleIds(list: ListView | null): string[] {
  if (!list) return [];
  const searching = !!list.query;
  return [
    ...list.pinned.map((c) => c.id),
    ...list.folderGroups.flatMap((g) => (searching || !g.folder.collapsed ? g.conversations.map((c) => c.id) : [])),
    ...list.uncategorized.map((c) => c.id),
  ];
}

/** The selection after a click on `id` (Shift held or not), with `anchor` the last clicked row. */
export function clickSelection(selected: ReadonlySet<string>, visible: string[], anchor: string | null, id: string, shift: boolean): Set<string> {
  const next = new Set(selected);
  const a = anchor ? visible.indexOf(anchor) : -1;
  const b = visible.indexOf(id);
  if (shift && a >= 0 && b >= 0) {
    for (let i = Math.min(a, b); i <= Math.max(a, b); i++) next.add(visible[i]);
  } else if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
}

export function deleteQuestion(n: number): { title: string; text: string } {
  const noun = n === 1 ? 'chat' : 'chats';
  return {
    title: `Delete ${n} ${noun}?`,
    text: `This action cannot be undone. All messages in the selected ${noun} will be permanently removed.`,
  };
}

export interface Selection {
  mode: boolean;
  selected: Set<string>;
  setMode: (on: boolean) => void;
  click: (id: string, shift: boolean) => void;
  selectVisible: () => void;
  clear: () => void;
}

export function useSelection(list: ListView | null): Selection {
  const [mode, setModeState] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [anchor, setAnchor] = useState<string | null>(null);
  // Ids gone from the list leave the selection (a search hides rows, it does not remove them).
  useEffect(() => {
    if (!list || list.query || !selected.size) return;
    const all = new Set([...list.pinned, ...list.folderGroups.flatMap((g) => g.conversations), ...list.uncategorized].map((c) => c.id));
    const kept = [...selected].filter((id) => all.has(id));
    if (kept.length !== selected.size) setSelected(new Set(kept));
    if (anchor && !all.has(anchor)) setAnchor(null);
  }, [list]);
  return {
    mode,
    selected,
    setMode: (on) => {
      setModeState(on);
      if (!on) {
        setSelected(new Set());
        setAnchor(null);
      }
    },
    click: (id, shift) => {
      setSelected(clickSelection(selected, visibleIds(list), anchor, id, shift));
      setAnchor(id);
    },
    selectVisible: () => {
      setModeState(true);
      setSelected(new Set([...selected, ...visibleIds(list)]));
    },
    clear: () => {
      setSelected(new Set());
      setAnchor(null);
    },
  };
}

export function SelectionBar({ sel, onDelete }: { sel: Selection; onDelete: () => void }) {
  const n = sel.selected.size;
  return (
    <div class={`selection-bar${sel.mode ? ' on' : ''}`} role="toolbar" aria-label="Selection">
      <button type="button" class={`ghost-btn small${sel.mode ? ' active' : ''}`} aria-pressed={sel.mode} onClick={() => sel.setMode(!sel.mode)}>
        {sel.mode ? 'Done' : 'Select'}
      </button>
      <button type="button" class="ghost-btn small" onClick={sel.selectVisible}>
        Select visible
      </button>
      {sel.mode && (
        <>
          <span class="selection-count" aria-live="polite">
            {n} selected
          </span>
          <button type="button" class="ghost-btn small" disabled={!n} onClick={sel.clear}>
            Clear
          </button>
          <button type="button" class="danger-btn small" disabled={!n} onClick={onDelete}>
            Delete selected
          </button>
        </>
      )}
    </div>
  );
}
