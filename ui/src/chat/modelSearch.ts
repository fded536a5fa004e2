// The model picker's list logic: the search that tolerates abbreviations (initials, edit-distance
// similarity), the two base orders, and the sections the picker shows. Pure functions.

export interface ModelRecord {
  id: string;
  name: string;
  description?: string;
  created?: number;
  provider: string;
  contextLength: number;
  costPer1kInput: number;
  costPer1kOutput: number;
  supportsVision: boolean;
  supportsFunctions: boolean;
  hasLimitedToolSupport?: boolean;
}

export interface FavoriteEntry {
  modelId: string;
  category?: string;
  note?: string;
  addedAt?: string;
}

export type SortMode = 'current' | 'recent';

const SEPARATORS = /[\s\-_.]+/;
const SEPARATOR_CHARS = /[\s\-_.]/g;

function normalise(text: string): string {
  return text.toLowerCase().replace(SEPARATOR_CHARS, '');
}

function words(lower: string): string[] {
  return lower.split(SEPARATORS).filter(Boolean);
}

/** Levenshtein distance: insertions, deletions and substitutions each cost 1. */
export function editDistance(a: string, b: string): number {
  if (a === b) return 0;
  if (!a.length) return b.length;
  if (!b.length) return a.length;
  let prev = Array.from({ length: b.length + 1 }, (_, i) => i);
  for (let i = 1; i <= a.length; i++) {
    const cur = [i];
    for (let j = 1; j <= b.length; j++) {
      const sub = prev[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1);
      cur.push(Math.min(prev[j] + 1, cur[j - 1] + 1, sub));
    }
    prev = cur;
  }
  return prev[b.length];
}

function similarity(a: string, b: string): number {
  const longest = Math.max(a.length, b.length);
  return longest === 0 ? 1 : 1 - editDistance(a, b) / longest;
}

/** "Claude Sonnet 4" gives "cs4", "GPT-4o Mini" gives "g4m": a word with a digit gives its first
 *  run of digits (dots dropped), any other word its first letter. */
export function initials(field: string): string {
  return words(field.toLowerCase())
    .map((w) => {
      if (/\d/.test(w)) return (/[\d.]+/.exec(w)?.[0] ?? '').replace(/\./g, '');
      return w[0];
    })
    .join('');
}

/** How well a query matches one field of a model (0 to 100). */
export function fieldScore(query: string, field: string): number {
  const ql = query.toLowerCase();
  const fl = field.toLowerCase();
  const qn = normalise(query);
  const fn = normalise(field);
  // A query of separators only has no normalised form to compare.
  const hasQn = qn.length > 0;
  if (fl === ql || (hasQn && fn === qn)) return 100;
  if (fl.startsWith(ql) || (hasQn && fn.startsWith(qn))) return 80;
  const fw = words(fl);
  if (fw.some((w) => w.startsWith(ql))) return 60;
  if (hasQn && initials(field).includes(qn)) return 50;
  if (fl.includes(ql) || (hasQn && fn.includes(qn))) return 30;
  if (query.length >= 3) {
    const whole = similarity(qn, fn);
    if (whole > 0.7) return Math.round(20 * whole);
    for (const w of fw) {
      if (w.length < 3) continue;
      const s = similarity(ql, w);
      if (s > 0.7) return Math.round(20 * s);
    }
  }
  return 0;
}

/** The best weighted field score: name 1.2, provider 1, id 0.8. */
export function modelScore(query: string, m: ModelRecord): number {
  return Math.max(fieldScore(query, m.name) * 1.2, fieldScore(query, m.provider), fieldScore(query, m.id) * 0.8);
}

/** The creation time in ms, or undefined: values above 10^12 are ms, smaller ones seconds. */
export function createdMs(m: ModelRecord): number | undefined {
  const c = m.created;
  if (typeof c !== 'number' || !Number.isFinite(c) || c <= 0) return undefined;
  return c > 1e12 ? c : c * 1000;
}

export function canSortByRecent(models: ModelRecord[]): boolean {
  return models.some((m) => createdMs(m) !== undefined);
}

/** "recent" takes effect only when some record carries a creation time. */
export function effectiveSortMode(mode: string | undefined, models: ModelRecord[]): SortMode {
  return mode === 'recent' && canSortByRecent(models) ? 'recent' : 'current';
}

export function baseList(models: ModelRecord[], mode: SortMode): ModelRecord[] {
  if (mode === 'current') return models.slice();
  return models.slice().sort((a, b) => {
    const ta = createdMs(a);
    const tb = createdMs(b);
    if (ta !== tb) {
      if (ta === undefined) return 1;
      if (tb === undefined) return -1;
      return tb - ta;
    }
    return a.provider.localeCompare(b.provider) || a.name.localeCompare(b.name);
  });
}

export const EMPTY_SEARCH_LIMIT = 30;

/** The visible models: the first 30 of the base list, or the base list filtered to the models
 *  that score at least 10 (the base order is kept; the score only decides membership). */
export function searchModels(base: ModelRecord[], search: string): ModelRecord[] {
  const q = search.trim();
  if (!q) return base.slice(0, EMPTY_SEARCH_LIMIT);
  return base.filter((m) => modelScore(q, m) >= 10);
}

/** The price label of a price per 1,000 tokens. */
export function formatCost(price: number): string {
  if (price === 0) return 'Free';
  if (price < 0.001) return `$${(price * 1000).toFixed(4)}/M`;
  return `$${price.toFixed(4)}/1K`;
}

/** " · $x" / " · Free" after the provider when costs are shown. */
export function costLabel(m: ModelRecord): string {
  if (m.costPer1kInput === 0) return ' · Free';
  if (m.costPer1kInput > 0) return ` · ${formatCost((m.costPer1kInput + m.costPer1kOutput) / 2)}`;
  return '';
}

export function monthYear(ms: number): string {
  return new Date(ms).toLocaleDateString(undefined, { month: 'short', year: 'numeric' });
}

export interface PickerRow {
  model: ModelRecord;
  badge?: string;
  /** The creation month and year, in the "recent" list. */
  label?: string;
}

export interface PickerSection {
  key: string;
  title?: string;
  count?: number;
  rows: PickerRow[];
}

export interface PickerInput {
  models: ModelRecord[];
  search: string;
  sortMode: string | undefined;
  favorites: FavoriteEntry[];
  modelPreferences?: Record<string, string | undefined>;
  showFavorites: boolean;
  showTaskModels: boolean;
}

const TASK_PICKS: Array<[string, string]> = [
  ['Fast', 'simple'],
  ['Reason', 'reasoning'],
  ['Vision', 'vision'],
  ['Code', 'code'],
];

/** The sections of the picker, top to bottom; empty when nothing is visible. */
export function pickerSections(input: PickerInput): PickerSection[] {
  const { models } = input;
  const searching = input.search.trim().length > 0;
  const mode = effectiveSortMode(input.sortMode, models);
  const visible = searchModels(baseList(models, mode), input.search);
  const byId = new Map(models.map((m) => [m.id, m]));
  const out: PickerSection[] = [];
  if (input.showTaskModels && !searching) {
    const rows: PickerRow[] = [];
    for (const [badge, key] of TASK_PICKS) {
      const id = input.modelPreferences?.[key];
      const m = id ? byId.get(id) : undefined;
      if (m) rows.push({ model: m, badge });
    }
    if (rows.length) out.push({ key: 'tasks', title: 'Task Models', rows });
  }
  if (input.showFavorites && !searching) {
    const rows: PickerRow[] = [];
    for (const f of input.favorites) {
      const m = byId.get(f.modelId);
      if (m) rows.push({ model: m, badge: f.category?.trim() ? f.category : 'Uncategorized' });
    }
    if (rows.length) out.push({ key: 'favorites', title: 'Favorites', rows });
  }
  if (!visible.length) return [];
  if (mode === 'recent') {
    out.push({
      key: 'recent',
      title: 'Recent Releases',
      count: visible.length,
      rows: visible.map((m) => {
        const t = createdMs(m);
        return { model: m, label: t === undefined ? undefined : monthYear(t) };
      }),
    });
    return out;
  }
  const groups = new Map<string, ModelRecord[]>();
  for (const m of visible) {
    const g = groups.get(m.provider);
    if (g) g.push(m);
    else groups.set(m.provider, [m]);
  }
  for (const provider of [...groups.keys()].sort((a, b) => a.localeCompare(b))) {
    const rows = groups.get(provider)!;
    out.push({ key: `provider:${provider}`, title: provider, count: searching ? rows.length : undefined, rows: rows.map((m) => ({ model: m })) });
  }
  return out;
}
