import { describe, expect, it } from 'vitest';
import { clickSelection, deleteQuestion } from './SelectionBar';

describe('clickSelection', () => {
  const visible = ['p1', 'f1', 'f2', 'u1', 'u2'];
  it.each([
    ['a click toggles a row on', [], null, 'f1', false, ['f1']],
    ['a click toggles a row off', ['f1', 'u1'], 'u1', 'f1', false, ['u1']],
    ['Shift selects the range in screen order, either way', ['u2'], 'u2', 'f1', true, ['f1', 'f2', 'u1', 'u2']],
    ['Shift keeps what was selected outside the range', ['p1'], 'f2', 'u1', true, ['p1', 'f2', 'u1']],
    ['Shift without a visible anchor toggles', ['u1'], 'hidden', 'u2', true, ['u1', 'u2']],
    ['Shift on a row that is not visible toggles', [], 'p1', 'gone', true, ['gone']],
  ])('%s', (_what, before, anchor, id, shift, want) => {
    expect([...clickSelection(new Set(before as string[]), visible, anchor as string | null, id as string, shift as boolean)].sort()).toEqual(
      [...(want as string[])].sort(),
    );
  });
});

describe('deleteQuestion', () => {
  it('counts chats', () => {
    expect(deleteQuestion(1).title).toBe('Delete 1 chat?');
    expect(deleteQuestion(3)).toEqual({
      title: 'Delete 3 chats?',
      text: 'This action cannot be undone. All messages in the selected chats will be permanently removed.',
    });
  });
});
