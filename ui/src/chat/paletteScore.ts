// The command palette's commands and ranking: a subsequence match scored by position and runs of
// consecutive characters, over the label, the description and the keywords of each command.

export type PaletteCategory = 'conversation' | 'tool' | 'navigation' | 'settings';

export const CATEGORY_HEADINGS: Record<PaletteCategory, string> = {
  conversation: 'Conversations',
  tool: 'Tools & Models',
  navigation: 'Navigation',
  settings: 'Settings',
};

export interface PaletteCommand {
  id: string;
  label: string;
  description: string;
  keywords: string[];
  category: PaletteCategory;
  run: () => void;
}

/** The score of a query against a text (0 when the query is not a subsequence of it). */
export function subsequenceScore(query: string, text: string): number {
  const q = query.toLowerCase();
  const t = text.toLowerCase();
  if (!q.length) return 0;
  let qi = 0;
  let run = 0;
  let score = 0;
  let first = true;
  for (let i = 0; i < t.length && qi < q.length; i++) {
    if (t[i] === q[qi]) {
      if (first) {
        score += (t.length - i) * 2;
        first = false;
      }
      run += 1;
      score += 5 * run;
      qi += 1;
    } else {
      run = 0;
    }
  }
  if (qi < q.length) return 0;
  return score + 10;
}

function isSubsequence(query: string, text: string): boolean {
  const q = query.toLowerCase();
  const t = text.toLowerCase();
  let qi = 0;
  for (let i = 0; i < t.length && qi < q.length; i++) if (t[i] === q[qi]) qi++;
  return qi === q.length;
}

/** Label score + 0.7 x description score + 0.5 x the best keyword score; undefined when the
 *  query matches none of them. */
export function commandScore(query: string, c: Pick<PaletteCommand, 'label' | 'description' | 'keywords'>): number | undefined {
  const inLabel = isSubsequence(query, c.label);
  const inDescription = isSubsequence(query, c.description);
  const keywordScores = c.keywords.filter((k) => isSubsequence(query, k)).map((k) => subsequenceScore(query, k));
  if (!inLabel && !inDescription && !keywordScores.length) return undefined;
  let score = 0;
  if (inLabel) score += subsequenceScore(query, c.label);
  if (inDescription) score += 0.7 * subsequenceScore(query, c.description);
  if (keywordScores.length) score += 0.5 * Math.max(...keywordScores);
  return score;
}

/** All commands for an empty query; otherwise the matching ones, best first (ties keep their
 *  order). */
export function rankCommands<T extends Pick<PaletteCommand, 'label' | 'description' | 'keywords'>>(commands: T[], query: string): T[] {
  if (!query) return commands.slice();
  return commands
    .map((c, i) => ({ c, i, s: commandScore(query, c) }))
    .filter((x): x is { c: T; i: number; s: number } => x.s !== undefined)
    .sort((a, b) => b.s - a.s || a.i - b.i)
    .map((x) => x.c);
}

export interface PaletteConversation {
  id: string;
  title: string;
  updatedAt: string;
}
export interface PaletteModel {
  id: string;
  name: string;
  contextLength: number;
}
export interface PaletteActions {
  newConversation: () => void;
  selectConversation: (id: string) => void;
  setDefaultModel: (id: string) => void;
  focusInput: () => void;
  scrollToBottom: () => void;
}

function contextLabel(n: number): string {
  return n > 0 ? n.toLocaleString('en-US') : 'Unknown';
}

/** The palette's commands in their fixed order: new conversation, the 10 most recently active
 *  conversations, up to 15 models by name, focus input, scroll to bottom. */
export function buildCommands(conversations: PaletteConversation[], models: PaletteModel[], a: PaletteActions): PaletteCommand[] {
  const out: PaletteCommand[] = [
    {
      id: 'new-conversation',
      label: 'New Conversation',
      description: 'Start a new chat',
      keywords: ['new', 'create', 'chat'],
      category: 'conversation',
      run: a.newConversation,
    },
  ];
  const recent = conversations
    .slice()
    .sort((x, y) => Date.parse(y.updatedAt) - Date.parse(x.updatedAt))
    .slice(0, 10);
  for (const c of recent) {
    out.push({
      id: `conversation:${c.id}`,
      label: c.title || 'Untitled Conversation',
      description: `Switch to conversation • ${new Date(c.updatedAt).toLocaleDateString('en-US')}`,
      keywords: ['chat', 'switch'],
      category: 'conversation',
      run: () => a.selectConversation(c.id),
    });
  }
  const byName = models.slice().sort((x, y) => x.name.localeCompare(y.name)).slice(0, 15);
  for (const m of byName) {
    out.push({
      id: `model:${m.id}`,
      label: m.name,
      description: `Switch to model • ${contextLabel(m.contextLength)} context`,
      keywords: ['model'],
      category: 'tool',
      run: () => a.setDefaultModel(m.id),
    });
  }
  out.push(
    {
      id: 'focus-input',
      label: 'Focus Input',
      description: 'Jump to the message box',
      keywords: ['type', 'composer', 'message'],
      category: 'navigation',
      run: a.focusInput,
    },
    {
      id: 'scroll-bottom',
      label: 'Scroll to Bottom',
      description: 'Go to the latest message',
      keywords: ['end', 'latest', 'down'],
      category: 'navigation',
      run: a.scrollToBottom,
    },
  );
  return out;
}
