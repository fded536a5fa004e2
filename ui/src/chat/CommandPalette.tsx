// The command palette (Ctrl+K or Cmd+K): new conversation, recent conversations, models, focus
// and scrolling, filtered by a subsequence search and run with the keyboard.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { buildCommands, CATEGORY_HEADINGS, rankCommands, type PaletteActions, type PaletteConversation, type PaletteModel } from './paletteScore';
import './pickers.css';

export function isPaletteKey(e: KeyboardEvent): boolean {
  return (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'k';
}

export function CommandPalette(props: {
  conversations: PaletteConversation[];
  models: PaletteModel[];
  actions: PaletteActions;
  onClose: () => void;
}) {
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const commands = useMemo(() => buildCommands(props.conversations, props.models, props.actions), [props.conversations, props.models]);
  const shown = useMemo(() => rankCommands(commands, query.trim()), [commands, query]);
  useEffect(() => inputRef.current?.focus(), []);
  useEffect(() => setSelected(0), [query]);
  useEffect(() => {
    listRef.current?.querySelector('.palette-item.selected')?.scrollIntoView({ block: 'nearest' });
  }, [selected]);

  const runAt = (i: number) => {
    const c = shown[i];
    if (!c) return;
    props.onClose();
    c.run();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      props.onClose();
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      if (shown.length) setSelected((s) => (s + 1) % shown.length);
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      if (shown.length) setSelected((s) => (s - 1 + shown.length) % shown.length);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      runAt(selected);
    }
  };
  return (
    <div class="backdrop palette-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class="palette" role="dialog" aria-modal="true" aria-label="Command palette" onKeyDown={onKey}>
        <input
          ref={inputRef}
          class="palette-input"
          type="text"
          placeholder="Type a command or search..."
          aria-label="Search commands"
          aria-controls="palette-list"
          aria-activedescendant={shown.length ? `palette-opt-${selected}` : undefined}
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
        <div class="palette-list" id="palette-list" role="listbox" ref={listRef}>
          {shown.length === 0 && <div class="palette-empty">No matching commands</div>}
          {shown.map((c, i) => {
            const heading = i === 0 || shown[i - 1].category !== c.category;
            return (
              <div key={c.id}>
                {heading && <div class="palette-heading">{CATEGORY_HEADINGS[c.category]}</div>}
                <div
                  id={`palette-opt-${i}`}
                  role="option"
                  aria-selected={i === selected}
                  class={`palette-item${i === selected ? ' selected' : ''}`}
                  data-command={c.id}
                  onMouseMove={() => i !== selected && setSelected(i)}
                  onClick={() => runAt(i)}
                >
                  <span class="palette-label">{c.label}</span>
                  <span class="palette-desc">{c.description}</span>
                </div>
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}
