// The in-window shortcuts of the preferences: a binding text ("Ctrl+Shift+N") matched against a
// key press with all four modifiers exactly as required.
export const DEFAULT_KEYBINDINGS: Record<string, string> = {
  toggleModelSwitcher: 'Ctrl+M',
  newConversation: 'Ctrl+N',
  toggleSettings: 'Ctrl+,',
  focusInput: 'Ctrl+L',
};
export const SHORTCUT_ORDER = ['toggleModelSwitcher', 'newConversation', 'toggleSettings', 'focusInput'];

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export function matchesBinding(binding: string, e: KeyPress): boolean {
  const parts = binding.toLowerCase().split('+').map((p) => p.trim());
  const want = { ctrl: false, alt: false, shift: false, meta: false };
  let key = '';
  for (const p of parts) {
    if (p === 'ctrl' || p === 'control') want.ctrl = true;
    else if (p === 'alt') want.alt = true;
    else if (p === 'shift') want.shift = true;
    else if (['meta', 'cmd', 'command', 'win', 'super'].includes(p)) want.meta = true;
    else key = p;
  }
  // "Ctrl+," and "Ctrl++" leave an empty last part: the separator was the key.
  if (!key && binding.endsWith('+')) key = '+';
  if (!key) return false;
  if (e.ctrlKey !== want.ctrl || e.altKey !== want.alt || e.shiftKey !== want.shift || e.metaKey !== want.meta)
    return false;
  const pressed = e.key.toLowerCase();
  if (key === 'space') return pressed === ' ';
  if (key === 'esc' || key === 'escape') return pressed === 'escape';
  return pressed === key;
}

/** The first action whose binding matches, in the fixed order. */
export function shortcutAction(bindings: Record<string, string> | undefined, e: KeyPress): string | undefined {
  const all = { ...DEFAULT_KEYBINDINGS, ...(bindings ?? {}) };
  return SHORTCUT_ORDER.find((a) => all[a] && matchesBinding(all[a], e));
}
