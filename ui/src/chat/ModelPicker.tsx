// The model picker (a searchable list of the catalogue with favourites, task-model quick picks,
// two orders and row marks) and the header's model switcher built on it.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { ModelCatalog } from './catalog';
import { useCatalog } from './catalog';
import { BoltIcon, EyeIcon } from './icons';
import { canSortByRecent, costLabel, effectiveSortMode, pickerSections, type PickerRow } from './modelSearch';
import './pickers.css';

export interface ModelPickerProps {
  catalog: ModelCatalog;
  activeModel: string;
  onSelect: (id: string) => void;
  onClose: () => void;
  showFavorites?: boolean;
  showTaskModels?: boolean;
  showCost?: boolean;
  compact?: boolean;
  maxHeight?: number;
}

function Row(props: {
  row: PickerRow;
  active: boolean;
  highlighted: boolean;
  favorite: boolean;
  showCost: boolean;
  id: string;
  onChoose: () => void;
  onStar: () => void;
}) {
  const { row, active, highlighted, favorite } = props;
  const m = row.model;
  return (
    <div
      id={props.id}
      role="option"
      aria-selected={active}
      class={`picker-row${active ? ' active' : ''}${highlighted ? ' highlighted' : ''}`}
      data-model-id={m.id}
      onClick={props.onChoose}
    >
      <button
        type="button"
        class={`picker-star${favorite ? ' on' : ''}`}
        aria-pressed={favorite}
        aria-label={favorite ? `Remove ${m.name} from favorites` : `Add ${m.name} to favorites`}
        title={favorite ? 'Remove from favorites' : 'Add to favorites'}
        onClick={(e) => {
          e.stopPropagation();
          props.onStar();
        }}
        onKeyDown={(e) => e.stopPropagation()}
      >
        {favorite ? '★' : '☆'}
      </button>
      <span class="picker-main">
        <span class="picker-name-line">
          <span class="picker-name">{m.name}</span>
          {row.badge && <span class="picker-badge">{row.badge}</span>}
          {m.supportsVision && (
            <span class="picker-mark" title="Vision" aria-label="Vision">
              <EyeIcon />
            </span>
          )}
          {!m.supportsFunctions && (
            <span class="picker-tag" title="No tool support">
              chat
            </span>
          )}
          {m.hasLimitedToolSupport && (
            <span class="picker-mark bolt" title="Limited tools" aria-label="Limited tools">
              <BoltIcon />
            </span>
          )}
        </span>
        <span class="picker-sub">
          {row.label ? `${row.label} · ` : ''}
          {m.provider}
          {props.showCost ? costLabel(m) : ''}
        </span>
      </span>
      {active && (
        <span class="picker-check" aria-hidden="true">
          ✓
        </span>
      )}
    </div>
  );
}

export function ModelPicker(props: ModelPickerProps) {
  const catalog = useCatalog(props.catalog);
  const { showFavorites = true, showTaskModels = false, showCost = false, compact = false } = props;
  const [search, setSearch] = useState('');
  const [cursor, setCursor] = useState(-1);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const t = setTimeout(() => inputRef.current?.focus(), 50);
    return () => clearTimeout(t);
  }, []);
  const sections = useMemo(
    () =>
      pickerSections({
        models: catalog.models,
        search,
        sortMode: catalog.sortMode,
        favorites: catalog.favorites,
        modelPreferences: catalog.modelPreferences,
        showFavorites,
        showTaskModels,
      }),
    [catalog.models, search, catalog.sortMode, catalog.favorites, catalog.modelPreferences, showFavorites, showTaskModels],
  );
  const flat = sections.flatMap((s) => s.rows.map((r) => ({ section: s.key, row: r })));
  const mode = effectiveSortMode(catalog.sortMode, catalog.models);
  const recentOk = canSortByRecent(catalog.models);
  useEffect(() => setCursor(-1), [search]);
  useEffect(() => {
    if (cursor < 0) return;
    listRef.current?.querySelector('.picker-row.highlighted')?.scrollIntoView({ block: 'nearest' });
  }, [cursor]);

  const choose = (id: string) => {
    props.onSelect(id);
    props.onClose();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      props.onClose();
    } else if (e.key === 'ArrowDown' && flat.length) {
      e.preventDefault();
      setCursor((c) => (c + 1) % flat.length);
    } else if (e.key === 'ArrowUp' && flat.length) {
      e.preventDefault();
      setCursor((c) => (c <= 0 ? flat.length - 1 : c - 1));
    } else if (e.key === 'Enter' && flat.length) {
      e.preventDefault();
      choose(flat[Math.max(cursor, 0)].row.model.id);
    }
  };

  let index = -1;
  return (
    <div class={`model-picker${compact ? ' compact' : ''}`} onKeyDown={onKey}>
      <div class="picker-top">
        <input
          ref={inputRef}
          class="picker-search"
          type="search"
          placeholder="Search models..."
          aria-label="Search models"
          aria-controls="picker-list"
          aria-activedescendant={cursor >= 0 ? `picker-opt-${cursor}` : undefined}
          value={search}
          onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
        />
        <div class="picker-order" role="group" aria-label="Order">
          <button type="button" class={mode === 'current' ? 'on' : ''} aria-pressed={mode === 'current'} onClick={() => void catalog.setSortMode('current')}>
            Current
          </button>
          <button
            type="button"
            class={mode === 'recent' ? 'on' : ''}
            aria-pressed={mode === 'recent'}
            disabled={!recentOk}
            title={recentOk ? undefined : 'The catalogue carries no release dates'}
            onClick={() => void catalog.setSortMode('recent')}
          >
            Recent
          </button>
        </div>
      </div>
      {(catalog.loading || catalog.error) && (
        <div class={`picker-status${catalog.error ? ' error' : ''}`}>{catalog.error ?? 'Updating the model list…'}</div>
      )}
      <div class="picker-list" id="picker-list" role="listbox" aria-label="Models" ref={listRef} style={props.maxHeight ? { maxHeight: `${props.maxHeight}px` } : undefined}>
        {sections.length === 0 ? (
          <div class="picker-empty">
            <div class="picker-empty-title">No models found</div>
            <div class="picker-empty-hint">Try abbreviations like "gpt4", "cs4", "sonnet"</div>
          </div>
        ) : (
          sections.map((s) => (
            <div class="picker-section" key={s.key} role="group" aria-label={s.title}>
              {s.title && (
                <div class="picker-heading">
                  <span>{s.title}</span>
                  {s.count !== undefined && <span class="picker-count">{s.count}</span>}
                </div>
              )}
              {s.rows.map((r) => {
                index += 1;
                const i = index;
                return (
                  <Row
                    key={`${s.key}:${r.model.id}`}
                    id={`picker-opt-${i}`}
                    row={r}
                    active={r.model.id === props.activeModel}
                    highlighted={i === cursor}
                    favorite={catalog.isFavorite(r.model.id)}
                    showCost={showCost}
                    onChoose={() => choose(r.model.id)}
                    onStar={() => void catalog.toggleFavorite(r.model.id)}
                  />
                );
              })}
            </div>
          ))
        )}
      </div>
    </div>
  );
}

/** The header's switcher: the model in use, opening a compact picker with favourites and the
 *  task models. */
export function ModelSwitcher(props: {
  catalog: ModelCatalog;
  activeModel: string;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onSelect: (id: string) => void;
}) {
  const catalog = useCatalog(props.catalog);
  const wrap = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!props.open) return;
    void catalog.load();
    const onDown = (e: MouseEvent) => {
      if (wrap.current && !wrap.current.contains(e.target as Node)) props.onOpenChange(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [props.open]);
  const close = () => {
    props.onOpenChange(false);
    button.current?.focus();
  };
  return (
    <div class="model-switcher" ref={wrap}>
      <button
        ref={button}
        type="button"
        class="switcher-btn"
        aria-haspopup="listbox"
        aria-expanded={props.open}
        title="Change model"
        onClick={() => props.onOpenChange(!props.open)}
      >
        <span class="switcher-name">{catalog.displayName(props.activeModel)}</span>
        <span aria-hidden="true">▾</span>
      </button>
      {props.open && (
        <div class="switcher-pop" role="dialog" aria-label="Choose a model">
          <ModelPicker
            catalog={catalog}
            activeModel={props.activeModel}
            onSelect={props.onSelect}
            onClose={close}
            showFavorites
            showTaskModels
            compact
            maxHeight={420}
          />
        </div>
      )}
    </div>
  );
}
