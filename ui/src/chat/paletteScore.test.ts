import { describe, expect, it } from 'vitest';
import { buildCommands, commandScore, rankCommands, subsequenceScore } from './paletteScore';

const noop = () => undefined;
const actions = { newConversation: noop, selectConversation: noop, setDefaultModel: noop, focusInput: noop, scrollToBottom: noop };

describe('subsequenceScore', () => {
  it.each([
    ['nc', 'New Conversation', 52],
    ['nc', 'Start a new chat', 36],
    ['nc', 'Network checks', 48],
    // A run of consecutive matches earns 5, 10, 15...
    ['new', 'New Conversation', 32 + 5 + 10 + 15 + 10],
    // The first match counts its distance from the end once.
    ['c', 'abc', 2 + 5 + 10],
    ['xyz', 'New Conversation', 0],
    ['', 'anything', 0],
  ])('%s against %s scores %d', (q, text, want) => {
    expect(subsequenceScore(q, text)).toBe(want);
  });
});

describe('commandScore and ranking', () => {
  it('adds 0.7 of the description and 0.5 of the best keyword', () => {
    expect(commandScore('nc', { label: 'New Conversation', description: 'Start a new chat', keywords: ['new', 'create', 'chat'] })).toBeCloseTo(77.2);
    expect(commandScore('ab', { label: 'zzz', description: 'zzz', keywords: ['ab', 'xaxb'] })).toBeCloseTo(0.5 * subsequenceScore('ab', 'ab'));
    expect(commandScore('qq', { label: 'New', description: 'Start', keywords: ['chat'] })).toBeUndefined();
  });

  it('lists "New Conversation" before a conversation titled Network checks for "nc"', () => {
    const commands = buildCommands(
      [
        { id: 'a', title: 'Network checks', updatedAt: '2026-03-01T10:00:00.000Z' },
        { id: 'b', title: 'Holiday plans', updatedAt: '2026-03-02T10:00:00.000Z' },
      ],
      [],
      actions,
    );
    const net = commands.find((c) => c.label === 'Network checks')!;
    expect(commandScore('nc', net)).toBe(48);
    const ranked = rankCommands(commands, 'nc').map((c) => c.label);
    expect(ranked.slice(0, 2)).toEqual(['New Conversation', 'Network checks']);
    expect(ranked).not.toContain('Holiday plans');
    expect(rankCommands(commands, 'qqq')).toEqual([]);
  });

  it('keeps the order of equal scores and shows everything for an empty query', () => {
    const list = [
      { label: 'ab', description: '', keywords: [] },
      { label: 'ab', description: '', keywords: [] },
      { label: 'xab', description: '', keywords: [] },
    ];
    expect(rankCommands(list, 'ab')).toEqual([list[0], list[1], list[2]]);
    expect(rankCommands(list, '')).toEqual(list);
  });
});

describe('buildCommands', () => {
  it('holds the fixed commands, the 10 latest conversations and 15 models by name', () => {
    const convs = Array.from({ length: 12 }, (_, i) => ({ id: `c${i}`, title: i === 3 ? '' : `Chat ${i}`, updatedAt: new Date(Date.UTC(2026, 0, 1 + i)).toISOString() }));
    const models = Array.from({ length: 20 }, (_, i) => ({ id: `p/m${i}`, name: `Model ${String.fromCharCode(90 - i)}`, contextLength: i === 0 ? 0 : 128000 }));
    const cmds = buildCommands(convs, models, actions);
    expect(cmds[0].label).toBe('New Conversation');
    const conv = cmds.filter((c) => c.category === 'conversation').slice(1);
    expect(conv.map((c) => c.id)).toEqual(['c11', 'c10', 'c9', 'c8', 'c7', 'c6', 'c5', 'c4', 'c3', 'c2'].map((id) => `conversation:${id}`));
    expect(conv.find((c) => c.id === 'conversation:c3')!.label).toBe('Untitled Conversation');
    expect(conv[0].description).toMatch(/^Switch to conversation • \d+\/\d+\/2026$/);
    const ms = cmds.filter((c) => c.category === 'tool');
    expect(ms).toHaveLength(15);
    expect(ms[0].label).toBe('Model G');
    expect(ms[0].description).toBe('Switch to model • 128,000 context');
    const unknown = buildCommands([], [{ id: 'x/y', name: 'Y', contextLength: 0 }], actions).find((c) => c.category === 'tool')!;
    expect(unknown.description).toBe('Switch to model • Unknown context');
    expect(cmds.slice(-2).map((c) => c.label)).toEqual(['Focus Input', 'Scroll to Bottom']);
  });
});
