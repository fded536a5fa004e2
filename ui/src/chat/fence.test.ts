import { describe, expect, it } from 'vitest';
import { closeOpenFence } from './fence';

describe('closeOpenFence', () => {
  it.each([
    ['plain text', 'plain text'],
    ['```js\nlet a', '```js\nlet a\n```'],
    ['```js\nlet a\n```\nafter', '```js\nlet a\n```\nafter'],
    ['~~~~\ncode\n~~~', '~~~~\ncode\n~~~\n~~~~'],
    ['````\n```\ninner', '````\n```\ninner\n````'],
  ])('%j', (input, want) => {
    expect(closeOpenFence(input)).toBe(want);
  });
});
