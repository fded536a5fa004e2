import { describe, expect, it } from 'vitest';
import { railTargets } from './MessageRail';
import { DEFAULT_FAVORITE_PROMPTS, welcomePrompts } from './Welcome';

describe('railTargets', () => {
  it('offers nothing below 2 messages', () => {
    expect(railTargets([])).toEqual([]);
    expect(railTargets([{ id: 'u1', role: 'user' }])).toEqual([]);
  });
  it('points at the first and last message of each side, then the end', () => {
    const t = railTargets([
      { id: 'u1', role: 'user' },
      { id: 'a1', role: 'assistant' },
      { id: 'u2', role: 'user' },
      { id: 'a2', role: 'assistant' },
    ]);
    expect(t.map((x) => [x.title, x.messageId])).toEqual([
      ['First user message', 'u1'],
      ['First assistant message', 'a1'],
      ['Last user message', 'u2'],
      ['Last assistant message', 'a2'],
      ['Scroll to the bottom', undefined],
    ]);
    expect(t[4].label).toBe('End');
  });
});

describe('welcomePrompts', () => {
  it('takes the first 10 favourite prompts, the defaults when the preference is absent', () => {
    expect(welcomePrompts(null)).toEqual(DEFAULT_FAVORITE_PROMPTS);
    expect(welcomePrompts({ favoritePrompts: undefined as unknown as string[] })).toEqual(DEFAULT_FAVORITE_PROMPTS);
    expect(welcomePrompts({ favoritePrompts: [] })).toEqual([]);
    const twelve = Array.from({ length: 12 }, (_, i) => `p${i}`);
    expect(welcomePrompts({ favoritePrompts: twelve })).toEqual(twelve.slice(0, 10));
  });
});
