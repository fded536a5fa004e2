import { describe, expect, it } from 'vitest';
import { matchesBinding, shortcutAction } from './shortcuts';

const press = (key: string, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}) => ({
  key,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe('matchesBinding', () => {
  it.each([
    ['Ctrl+N', press('n', { ctrlKey: true }), true],
    ['Ctrl+N', press('N', { ctrlKey: true, shiftKey: true }), false],
    ['ctrl+shift+space', press(' ', { ctrlKey: true, shiftKey: true }), true],
    ['Cmd+Esc', press('Escape', { metaKey: true }), true],
    ['Ctrl+,', press(',', { ctrlKey: true }), true],
    ['Alt+L', press('l', { ctrlKey: true, altKey: true }), false],
  ])('%s', (binding, e, want) => expect(matchesBinding(binding, e)).toBe(want));
});

describe('shortcutAction', () => {
  it('uses the preferences over the defaults, in order', () => {
    expect(shortcutAction(undefined, press('l', { ctrlKey: true }))).toBe('focusInput');
    expect(shortcutAction({ focusInput: 'Alt+I' }, press('l', { ctrlKey: true }))).toBeUndefined();
    expect(shortcutAction({ newConversation: 'Ctrl+M' }, press('m', { ctrlKey: true }))).toBe('toggleModelSwitcher');
  });
});
