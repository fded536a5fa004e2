import { describe, expect, it } from 'vitest';
import {
  baseList,
  editDistance,
  effectiveSortMode,
  fieldScore,
  formatCost,
  initials,
  modelScore,
  pickerSections,
  searchModels,
  type ModelRecord,
} from './modelSearch';

function model(id: string, name: string, provider: string, extra: Partial<ModelRecord> = {}): ModelRecord {
  return { id, name, provider, contextLength: 128000, costPer1kInput: 0.001, costPer1kOutput: 0.002, supportsVision: false, supportsFunctions: true, ...extra };
}

const CATALOGUE = [
  model('anthropic/claude-sonnet-4', 'Claude Sonnet 4', 'Anthropic'),
  model('anthropic/claude-3.5-haiku', 'Claude 3.5 Haiku', 'Anthropic'),
  model('openai/gpt-4o', 'GPT-4o', 'OpenAI'),
  model('openai/gpt-4o-mini', 'GPT-4o Mini', 'OpenAI'),
  model('google/gemini-2.0-flash-001', 'Gemini 2.0 Flash', 'Google'),
  model('deepseek/deepseek-r1', 'DeepSeek R1', 'DeepSeek'),
  model('openai/o3-mini', 'o3 Mini', 'OpenAI'),
];

describe('fieldScore', () => {
  it.each([
    ['claude sonnet 4', 'Claude Sonnet 4', 100],
    ['claudesonnet4', 'Claude Sonnet 4', 100],
    ['claude', 'Claude Sonnet 4', 80],
    ['gpt4o', 'GPT-4o Mini', 80],
    ['sonnet', 'Claude Sonnet 4', 60],
    ['cs4', 'Claude Sonnet 4', 50],
    ['g4m', 'GPT-4o Mini', 50],
    ['onnet', 'Claude Sonnet 4', 30],
    ['sonet', 'Claude Sonnet 4', 17],
    ['claudesonet4', 'Claude Sonnet 4', 18],
    ['zz', 'Claude Sonnet 4', 0],
    ['xyzw', 'Claude Sonnet 4', 0],
    // Blanks and separators alone match nothing by their normalised form.
    ['--', 'Claude Sonnet 4', 0],
  ])('%s against %s scores %d', (q, field, want) => {
    expect(fieldScore(q, field)).toBe(want);
  });

  it('builds initials from first letters and first digit runs', () => {
    expect(initials('Claude Sonnet 4')).toBe('cs4');
    expect(initials('GPT-4o Mini')).toBe('g4m');
    expect(initials('Qwen 2.5 Coder 32B')).toBe('q25c32');
  });

  it('measures edit distance', () => {
    expect(editDistance('sonet', 'sonnet')).toBe(1);
    expect(editDistance('kitten', 'sitting')).toBe(3);
    expect(editDistance('', 'abc')).toBe(3);
  });
});

describe('searchModels', () => {
  it('finds Claude Sonnet 4 by its initials with the name weight', () => {
    expect(modelScore('cs4', CATALOGUE[0])).toBeCloseTo(60);
    expect(searchModels(CATALOGUE, 'cs4').map((m) => m.name)).toEqual(['Claude Sonnet 4']);
    expect(searchModels(CATALOGUE, 'sonet').map((m) => m.name)).toEqual(['Claude Sonnet 4']);
  });

  it('keeps the base order, not the score order', () => {
    const base = [CATALOGUE[3], CATALOGUE[2], CATALOGUE[0]];
    // "gpt-4o" scores 100 for GPT-4o and 80 for GPT-4o Mini; the base order stands.
    expect(searchModels(base, 'gpt').map((m) => m.id)).toEqual(['openai/gpt-4o-mini', 'openai/gpt-4o']);
    expect(searchModels(base, '  gpt-4o ').map((m) => m.id)).toEqual(['openai/gpt-4o-mini', 'openai/gpt-4o']);
  });

  it('shows the first 30 models without a search', () => {
    const many = Array.from({ length: 45 }, (_, i) => model(`p/m${i}`, `M ${i}`, `P${i % 3}`));
    expect(searchModels(many, '')).toHaveLength(30);
    expect(searchModels(many, '   ')).toHaveLength(30);
  });
});

describe('orders', () => {
  const dated = [
    model('a/old', 'Old', 'Alpha', { created: 1600000000 }),
    model('b/none', 'None', 'Beta'),
    model('c/new-ms', 'New', 'Gamma', { created: 1700000000000 }),
    model('a/mid', 'Mid', 'Alpha', { created: 1650000000 }),
    model('b/tie', 'Tie B', 'Beta', { created: 1650000000 }),
    model('a/tie', 'Tie A', 'Alpha', { created: 1650000000 }),
  ];

  it('"recent" sorts newest first (seconds and ms), records without a time last, ties by provider then name', () => {
    expect(baseList(dated, 'recent').map((m) => m.id)).toEqual(['c/new-ms', 'a/mid', 'a/tie', 'b/tie', 'a/old', 'b/none']);
    expect(baseList(dated, 'current')).toEqual(dated);
  });

  it('a stored "recent" shows the "current" order when no record carries a time', () => {
    expect(effectiveSortMode('recent', CATALOGUE)).toBe('current');
    expect(effectiveSortMode('recent', dated)).toBe('recent');
    expect(effectiveSortMode('recent', [model('x/y', 'Y', 'X', { created: -5 })])).toBe('current');
  });
});

describe('pickerSections', () => {
  const input = {
    models: CATALOGUE,
    search: '',
    sortMode: 'current',
    favorites: [{ modelId: 'openai/gpt-4o', category: 'Daily' }, { modelId: 'gone/model' }, { modelId: 'deepseek/deepseek-r1', category: '' }],
    modelPreferences: { simple: 'google/gemini-2.0-flash-001', reasoning: 'anthropic/claude-sonnet-4', vision: 'missing/model' },
    showFavorites: true,
    showTaskModels: true,
  };

  it('shows task models, favourites and provider groups in ascending provider order', () => {
    const s = pickerSections(input);
    expect(s.map((x) => x.title)).toEqual(['Task Models', 'Favorites', 'Anthropic', 'DeepSeek', 'Google', 'OpenAI']);
    expect(s[0].rows.map((r) => [r.badge, r.model.id])).toEqual([
      ['Fast', 'google/gemini-2.0-flash-001'],
      ['Reason', 'anthropic/claude-sonnet-4'],
    ]);
    expect(s[1].rows.map((r) => [r.badge, r.model.id])).toEqual([
      ['Daily', 'openai/gpt-4o'],
      ['Uncategorized', 'deepseek/deepseek-r1'],
    ]);
    expect(s[2].count).toBeUndefined();
  });

  it('while searching: no quick picks or favourites, groups carry their counts', () => {
    const s = pickerSections({ ...input, search: 'mini' });
    // Gemini contains "mini" too.
    expect(s.map((x) => [x.title, x.count])).toEqual([['Google', 1], ['OpenAI', 2]]);
  });

  it('the recent order is one list with month labels', () => {
    const s = pickerSections({ ...input, showTaskModels: false, showFavorites: false, sortMode: 'recent', models: [model('a/x', 'X', 'A', { created: 1700000000 }), model('a/y', 'Y', 'A')] });
    expect(s).toHaveLength(1);
    expect(s[0].title).toBe('Recent Releases');
    expect(s[0].count).toBe(2);
    expect(s[0].rows[0].label).toMatch(/2023/);
    expect(s[0].rows[1].label).toBeUndefined();
  });

  it('is empty when nothing matches', () => {
    expect(pickerSections({ ...input, search: 'qqqq' })).toEqual([]);
  });
});

describe('formatCost', () => {
  it.each([
    [0, 'Free'],
    [0.0005, '$0.5000/M'],
    [0.009, '$0.0090/1K'],
    [0.001, '$0.0010/1K'],
  ])('%d gives %s', (price, want) => {
    expect(formatCost(price)).toBe(want);
  });
});
