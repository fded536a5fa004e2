// The empty-conversation screen (what Veltra can do, the favourite prompts that send at once, the
// missing-key button) and the placeholder rows of a conversation whose messages are still loading.
import type { JSX } from 'preact';
import { CursorIcon, FolderIcon, GlobeIcon, TerminalIcon } from './icons';
import type { ChatSettings } from './types';
import './pickers.css';

export const DEFAULT_FAVORITE_PROMPTS = ['Open my Documents folder', 'Take a screenshot', 'Search for Python files', 'What apps are running?'];

const CARDS: Array<[() => JSX.Element, string, string]> = [
  [() => <FolderIcon size={20} />, 'File Management', 'Organize, search, and manage files'],
  [() => <TerminalIcon size={20} />, 'System Control', 'Run commands and manage apps'],
  [() => <CursorIcon size={20} />, 'Screen Automation', 'Control mouse, keyboard, screenshots'],
  [() => <GlobeIcon size={20} />, 'Web Tasks', 'Search, browse, and fetch data'],
];

/** The first 10 favourite prompts; the four defaults when the preference is absent. */
export function welcomePrompts(settings: Pick<ChatSettings, 'favoritePrompts'> | null): string[] {
  const list = Array.isArray(settings?.favoritePrompts) ? settings!.favoritePrompts : DEFAULT_FAVORITE_PROMPTS;
  return list.slice(0, 10);
}

export function Welcome(props: { settings: ChatSettings | null; onSend: (text: string) => void; onOpenSettings: () => void }) {
  const s = props.settings;
  const hasKey = !!s?.hasKey;
  const prompts = welcomePrompts(s);
  return (
    <div class="welcome">
      <h1>Welcome to Veltra</h1>
      <p>Your autonomous AI assistant with full desktop control</p>
      {s && !hasKey && (
        <button type="button" class="no-key-btn" onClick={props.onOpenSettings}>
          No API key set. Click here to add your OpenRouter API key in Settings.
        </button>
      )}
      <div class="cards">
        {CARDS.map(([CardIcon, title, text]) => (
          <div class="card" key={title}>
            <span class="card-icon" aria-hidden="true">
              <CardIcon />
            </span>
            <div>
              <div class="card-title">{title}</div>
              <div class="card-text">{text}</div>
            </div>
          </div>
        ))}
      </div>
      {prompts.length > 0 && (
        <div class="favorites">
          <div class="favorites-title">Favorite Prompts</div>
          {prompts.map((p) => (
            <button type="button" class="prompt-btn" key={p} disabled={!hasKey} title={hasKey ? undefined : 'Add an API key first'} onClick={() => props.onSend(p)}>
              {p}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

/** Rows standing in for the messages of a conversation that are not loaded yet. */
export function MessagePlaceholders({ count }: { count: number }) {
  return (
    <div class="messages" aria-busy="true" aria-label="Loading messages">
      <div class="message-column">
        {Array.from({ length: Math.min(count, 4) }, (_, i) => (
          <div class={`message-placeholder loading-row${i % 2 ? ' alt' : ''}`} key={i} />
        ))}
      </div>
    </div>
  );
}
