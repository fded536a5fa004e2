// Popovers of the sidebar (the row's context menu with its "Move to folder" submenu, the folder
// settings panel): placed at a point and kept at least 12 px inside the window's edges; closed by
// any click elsewhere, a resize of the window, the list scrolling, or Escape.
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ConversationSummary, FolderGroup } from './types';

export const EDGE = 12;

/** Top-left corner that keeps a box of `w` x `h` at least EDGE px inside a `vw` x `vh` window. */
export function clampToWindow(x: number, y: number, w: number, h: number, vw: number, vh: number): { left: number; top: number } {
  return {
    left: Math.max(EDGE, Math.min(x, vw - w - EDGE)),
    top: Math.max(EDGE, Math.min(y, vh - h - EDGE)),
  };
}

export interface Anchor {
  x: number;
  y: number;
}

/** Closes on a click outside `ref`, a resize, or Escape (the list's scroll closes it from the list). */
function useDismiss(ref: { current: HTMLElement | null }, onClose: () => void) {
  useEffect(() => {
    const click = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    // Registered after the click that opened it has finished.
    const t = setTimeout(() => {
      window.addEventListener('mousedown', click, true);
      window.addEventListener('contextmenu', click, true);
    }, 0);
    window.addEventListener('resize', onClose);
    window.addEventListener('keydown', key);
    return () => {
      clearTimeout(t);
      window.removeEventListener('mousedown', click, true);
      window.removeEventListener('contextmenu', click, true);
      window.removeEventListener('resize', onClose);
      window.removeEventListener('keydown', key);
    };
  }, [onClose]);
}

/** A box at `at`, moved inside the window once its size is known. */
export function Popover({ at, onClose, class: cls, label, role, children }: {
  at: Anchor;
  onClose: () => void;
  class: string;
  label: string;
  role?: JSX.AriaRole;
  children: ComponentChildren;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: at.x, top: at.y });
  useDismiss(ref, onClose);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos(clampToWindow(at.x, at.y, r.width, r.height, window.innerWidth, window.innerHeight));
  }, [at.x, at.y]);
  return (
    <div ref={ref} class={cls} role={role} aria-label={label} style={{ left: `${pos.left}px`, top: `${pos.top}px` }}>
      {children}
    </div>
  );
}

export interface RowMenuActions {
  rename: () => void;
  togglePin: () => void;
  move: (folderId: string | null) => void;
  remove: () => void;
}

/** The row's context menu: "Rename", "Pin to top" or "Unpin", "Move to folder" (a submenu),
 *  "Delete". */
export function RowMenu({ at, conv, groups, onClose, act }: {
  at: Anchor;
  conv: ConversationSummary;
  groups: FolderGroup[];
  onClose: () => void;
  act: RowMenuActions;
}) {
  const [sub, setSub] = useState<Anchor | null>(null);
  const moveRef = useRef<HTMLButtonElement>(null);
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => first.current?.focus(), []);
  const openSub = () => {
    const r = moveRef.current?.getBoundingClientRect();
    if (!r) return;
    // Beside the menu, on the left when the right has no room.
    const x = r.right + 200 + EDGE > window.innerWidth ? r.left - 200 : r.right;
    setSub({ x, y: r.top - 4 });
  };
  const run = (fn: () => void) => () => {
    fn();
    onClose();
  };
  return (
    <Popover at={at} onClose={onClose} class="menu" role="menu" label={`Actions for ${conv.title}`}>
      <button type="button" role="menuitem" ref={first} onClick={run(act.rename)} onMouseEnter={() => setSub(null)}>
        Rename
      </button>
      <button type="button" role="menuitem" onClick={run(act.togglePin)} onMouseEnter={() => setSub(null)}>
        {conv.pinned ? 'Unpin' : 'Pin to top'}
      </button>
      <button
        type="button"
        role="menuitem"
        ref={moveRef}
        aria-haspopup="menu"
        aria-expanded={!!sub}
        class="has-sub"
        onMouseEnter={openSub}
        onClick={() => (sub ? setSub(null) : openSub())}
        onKeyDown={(e) => e.key === 'ArrowRight' && openSub()}
      >
        <span>Move to folder</span>
        <span aria-hidden="true">›</span>
      </button>
      <div class="menu-sep" role="separator" />
      <button type="button" role="menuitem" class="danger" onClick={run(act.remove)} onMouseEnter={() => setSub(null)}>
        Delete
      </button>
      {sub && (
        <Popover at={sub} onClose={() => setSub(null)} class="menu submenu" role="menu" label="Move to folder">
          {conv.folderId && (
            <button type="button" role="menuitem" onClick={run(() => act.move(null))}>
              Remove from folder
            </button>
          )}
          {groups.length ? (
            groups.map((g) => (
              <button
                type="button"
                role="menuitem"
                key={g.folder.id}
                class={g.folder.id === conv.folderId ? 'current' : ''}
                onClick={run(() => act.move(g.folder.id))}
              >
                <span class={`folder-dot folder-${g.folder.color ?? 'cyan'}`} aria-hidden="true">
                  {g.folder.icon || ''}
                </span>
                {g.folder.name}
              </button>
            ))
          ) : (
            <div class="menu-note">No folders yet</div>
          )}
        </Popover>
      )}
    </Popover>
  );
}
