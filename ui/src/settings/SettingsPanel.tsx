// The settings panel. So far its General section holds the OpenRouter key: saved in the system's
// credential store through the core, checked there by fetching the model catalogue with it. The
// key's value never comes back to the page; only whether it is set, masked.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { BridgeClient } from '../bridge/client';
import './settings.css';

export interface KeyStatus {
  set: boolean;
  masked: string | null;
  fromEnvironment: boolean;
  valid?: boolean | null;
  error?: string;
  persisted?: boolean;
  saveError?: string;
}

type Check = { kind: 'idle' } | { kind: 'saving' } | { kind: 'saved'; status: KeyStatus } | { kind: 'failed'; message: string };

/** What the line under the key field says after a save. */
export function checkText(c: Check): { text: string; tone: 'muted' | 'ok' | 'warn' | 'bad' } | null {
  switch (c.kind) {
    case 'idle':
      return null;
    case 'saving':
      return { text: 'Saving and checking the key…', tone: 'muted' };
    case 'failed':
      return { text: c.message, tone: 'bad' };
    case 'saved': {
      const s = c.status;
      if (s.persisted === false) {
        const valid = s.valid === true ? ' It works with OpenRouter.' : s.valid === false ? ` OpenRouter refused it: ${s.error ?? 'invalid key'}` : '';
        return { text: `${s.saveError ?? 'The key could not be kept; it is used until Veltra quits.'}${valid}`, tone: 'warn' };
      }
      if (!s.set) return { text: 'Key removed.', tone: 'muted' };
      if (s.valid === true) return { text: 'Key saved and valid.', tone: 'ok' };
      if (s.valid === false) return { text: `Key saved, but OpenRouter refused it: ${s.error ?? 'invalid key'}`, tone: 'bad' };
      return { text: 'Key saved (too short to be checked).', tone: 'muted' };
    }
  }
}

export function SettingsPanel({ client, onClose }: { client: BridgeClient; onClose: () => void }) {
  const [status, setStatus] = useState<KeyStatus | null>(null);
  const [value, setValue] = useState('');
  const [check, setCheck] = useState<Check>({ kind: 'idle' });
  const inputRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    client.invoke<KeyStatus>('settings_api_key').then(setStatus, () => undefined);
    inputRef.current?.focus();
  }, [client]);
  // Escape closes the panel wherever the focus is (a button disabled while saving drops it).
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onClose();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  const save = async (next: string) => {
    setCheck({ kind: 'saving' });
    try {
      const r = await client.invoke<KeyStatus>('settings_save_api_key', { name: 'openRouterApiKey', value: next });
      setStatus(r);
      setCheck({ kind: 'saved', status: r });
      setValue('');
      setTimeout(() => inputRef.current?.focus(), 0);
    } catch (err) {
      setCheck({ kind: 'failed', message: (err as Error).message });
    }
  };
  const line = checkText(check);
  const busy = check.kind === 'saving';
  return (
    <div class="backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div
        class="settings-panel"
        role="dialog"
        aria-modal="true"
        aria-labelledby="settings-title"
      >
        <header class="settings-head">
          <h2 id="settings-title">Settings</h2>
          <button type="button" class="icon-btn" aria-label="Close settings" onClick={onClose}>
            ×
          </button>
        </header>
        <section class="settings-section" aria-labelledby="settings-general">
          <h3 id="settings-general">General</h3>
          <div class="settings-card">
            <label class="settings-label" for="openrouter-key">
              OpenRouter API Key
            </label>
            <p class="settings-help">
              Veltra talks to the language models through OpenRouter with your own key. It is kept in the system's
              credential store, never in Veltra's database.
            </p>
            <div class="settings-current" aria-live="polite">
              {status === null
                ? 'Reading…'
                : status.set
                  ? <>Current key: <code>{status.masked}</code>{status.fromEnvironment && ' (from the OPENROUTER_API_KEY environment variable)'}</>
                  : 'No key set.'}
            </div>
            <form
              class="settings-row"
              onSubmit={(e) => {
                e.preventDefault();
                if (value.trim() && !busy) void save(value.trim());
              }}
            >
              <input
                id="openrouter-key"
                ref={inputRef}
                type="password"
                autocomplete="off"
                spellcheck={false}
                placeholder="sk-or-v1-…"
                value={value}
                onInput={(e) => setValue((e.target as HTMLInputElement).value)}
              />
              <button type="submit" class="primary-btn" disabled={!value.trim() || busy}>
                Save
              </button>
              {status?.set && !status.fromEnvironment && (
                <button type="button" class="ghost-btn" disabled={busy} onClick={() => void save('')}>
                  Remove
                </button>
              )}
            </form>
            {line && <div class={`settings-check tone-${line.tone}`} role="status">{line.text}</div>}
          </div>
        </section>
      </div>
    </div>
  );
}
