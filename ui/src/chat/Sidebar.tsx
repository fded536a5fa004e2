// The conversation sidebar: new chat and folder, search, the overview strip, pinned chats, the
// coloured folders and the uncategorised chats; the row's context menu (rename, pin, move, delete
// with a question), selection mode, folder settings; chats (the selection, when the dragged row
// is in it) dragged onto a folder move into it, folders dragged by their handle reorder.
import { useEffect, useRef, useState } from 'preact/hooks';
import { RowMenu, type Anchor } from './ContextMenu';
import { FolderSettings, FOLDER_COLORS, colorLabel } from './FolderSettings';
import type { ChatModel } from './model';
import { SelectionBar, deleteQuestion, useSelection } from './SelectionBar';
import type { ConversationSummary, FolderGroup } from './types';

export const CONVERSATIONS_MIME = 'application/x-veltra-conversations';
const FOLDER_MIME = 'application/x-veltra-folder';

export function activityLabel(iso: string | null | undefined, now = Date.now()): string {
  if (!iso) return 'No activity';
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return 'No activity';
  const age = Math.max(0, now - t);
  if (age < 60000) return 'Just now';
  if (age < 3600000) return `${Math.floor(age / 60000)}m ago`;
  if (age < 86400000) return `${Math.floor(age / 3600000)}h ago`;
  if (age < 604800000) return `${Math.floor(age / 86400000)}d ago`;
  const d = new Date(t);
  const sameYear = d.getFullYear() === new Date(now).getFullYear();
  return d.toLocaleDateString('en-US', { month: 'short', day: 'numeric', ...(sameYear ? {} : { year: 'numeric' }) });
}

export type AskDelete = (ids: string[], question: { title: string; text: string } | null, title: string, after?: () => void) => void;

/** The summary line of a folder header. */
export function folderSummary(g: FolderGroup, modelName: (id: string) => string, projectName: (id: string) => string | undefined): string {
  const f = g.folder;
  const project = f.defaultProjectId ? projectName(f.defaultProjectId) : undefined;
  const n = g.totalConversationCount;
  if (!n) {
    if (project) return `Delegated to ${project}`;
    if (f.defaultModel) return `Model: ${modelName(f.defaultModel)}`;
    return 'No chats yet';
  }
  const parts = [`${n} chat${n === 1 ? '' : 's'}`];
  if (g.pinnedConversationCount) parts.push(`${g.pinnedConversationCount} pinned`);
  parts.push(g.latestActivityAt ?? 'No activity');
  if (f.defaultModel) parts.push(modelName(f.defaultModel));
  if (project) parts.push(project);
  return parts.join(' · ');
}

interface Menu {
  id: string;
  at: Anchor;
}

export function Sidebar({ model, onAskDelete }: { model: ChatModel; onAskDelete: AskDelete }) {
  const list = model.list;
  const [search, setSearch] = useState(model.query);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [settings, setSettings] = useState<Menu | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [folderForm, setFolderForm] = useState(false);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const [insert, setInsert] = useState<{ id: string; pos: 'before' | 'after' } | null>(null);
  const sel = useSelection(list);
  const timer = useRef<ReturnType<typeof setTimeout>>();

  useEffect(() => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => model.setQuery(search), 150);
  }, [search]);

  const all = list ? [...list.pinned, ...list.folderGroups.flatMap((g) => g.conversations), ...list.uncategorized] : [];
  const find = (id: string) => all.find((c) => c.id === id);
  const modelName = (id: string) => model.folderChoices?.models.find((m) => m.id === id)?.name ?? id.split('/').pop() ?? id;
  const projectName = (id: string) => model.folderChoices?.projects.find((p) => p.id === id)?.name;

  const row = (c: ConversationSummary) => {
    const current = model.current?.id === c.id;
    const st = model.states[c.id];
    const streaming = c.streaming || st?.streaming;
    const model_ = c.metadata?.model?.split('/').pop()?.slice(0, 15);
    const project = c.metadata?.selectedProjectId ? projectName(c.metadata.selectedProjectId) : undefined;
    const selected = sel.selected.has(c.id);
    return (
      <li
        key={c.id}
        data-conversation-id={c.id}
        class={`conv-row${current ? ' current' : ''}${streaming ? ' streaming' : ''}${selected ? ' selected' : ''}`}
        draggable
        onDragStart={(e) => {
          // A selected row carries the whole selection.
          const ids = selected ? all.map((x) => x.id).filter((id) => sel.selected.has(id)) : [c.id];
          e.dataTransfer!.setData(CONVERSATIONS_MIME, JSON.stringify(ids));
          e.dataTransfer!.setData('text/plain', ids.join(','));
          e.dataTransfer!.effectAllowed = 'copyMove';
        }}
        onContextMenu={(e) => {
          e.preventDefault();
          setMenu({ id: c.id, at: { x: e.clientX, y: e.clientY } });
        }}
      >
        {renaming === c.id ? (
          <input
            class="rename-input"
            aria-label="Conversation title"
            value={c.title}
            ref={(el) => el?.focus()}
            onKeyDown={(e) => {
              const v = (e.target as HTMLInputElement).value.trim();
              if (e.key === 'Enter' && v) {
                void model.rename(c.id, v);
                setRenaming(null);
              } else if (e.key === 'Escape') setRenaming(null);
            }}
            onBlur={() => setRenaming(null)}
          />
        ) : (
          <button
            type="button"
            class="conv-main"
            aria-current={current}
            aria-pressed={sel.mode ? selected : undefined}
            onClick={(e) => (sel.mode ? sel.click(c.id, e.shiftKey) : void model.select(c.id))}
          >
            <span class="conv-title">
              {sel.mode && <span class={`check${selected ? ' on' : ''}`} aria-hidden="true">{selected ? '✓' : ''}</span>}
              {c.pinned && <span class="mark" title="Pinned">📌</span>}
              {streaming && <span class="live-dot" title="Answering" />}
              {c.title}
            </span>
            <span class="conv-meta">
              {c.messageCount} msg{model_ ? ` · ${model_}` : ''} · {activityLabel(c.updatedAt)}
              {project ? ` · ${project}` : ''}
            </span>
          </button>
        )}
        <button
          type="button"
          class="conv-more"
          aria-label={`Actions for ${c.title}`}
          onClick={(e) => {
            e.stopPropagation();
            const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
            setMenu({ id: c.id, at: { x: r.left, y: r.bottom + 4 } });
          }}
        >
          ⋯
        </button>
      </li>
    );
  };

  const dropChats = (folderId: string | null) => ({
    onDragOver: (e: DragEvent) => {
      if (e.dataTransfer?.types.includes(CONVERSATIONS_MIME)) {
        e.preventDefault();
        setDropTarget(folderId ?? '__none');
      }
    },
    onDragLeave: () => setDropTarget(null),
    onDrop: (e: DragEvent) => {
      setDropTarget(null);
      const raw = e.dataTransfer?.getData(CONVERSATIONS_MIME);
      if (!raw) return;
      e.preventDefault();
      try {
        const ids = JSON.parse(raw);
        if (Array.isArray(ids)) void model.move(ids.filter((x) => typeof x === 'string'), folderId);
      } catch {
        /* not ours */
      }
    },
  });

  const group = (g: FolderGroup) => {
    const searching = !!list?.query;
    if (searching && !g.conversations.length) return null;
    const f = g.folder;
    const summary = folderSummary(g, modelName, projectName);
    const open = searching || !f.collapsed;
    const line = insert?.id === f.id ? ` insert-${insert.pos}` : '';
    return (
      <section
        key={f.id}
        data-folder-id={f.id}
        class={`folder folder-${f.color ?? 'cyan'}${g.streaming ? ' folder-live' : ''}${dropTarget === f.id ? ' drop-here' : ''}${line}`}
        {...dropChats(f.id)}
      >
        <div
          class="folder-head"
          onDragOver={(e) => {
            if (!e.dataTransfer?.types.includes(FOLDER_MIME)) return;
            e.preventDefault();
            const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
            const pos = e.clientY < r.top + r.height / 2 ? 'before' : 'after';
            if (insert?.id !== f.id || insert.pos !== pos) setInsert({ id: f.id, pos });
          }}
          onDragLeave={(e) => {
            if (!(e.currentTarget as HTMLElement).contains(e.relatedTarget as Node)) setInsert(null);
          }}
          onDrop={(e) => {
            const dragged = e.dataTransfer?.getData(FOLDER_MIME);
            setInsert(null);
            if (!dragged) return;
            e.preventDefault();
            if (dragged === f.id) return;
            const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
            void model.reorderFolders(dragged, f.id, e.clientY < r.top + r.height / 2 ? 'before' : 'after');
          }}
        >
          <span
            class="drag-handle"
            role="button"
            tabIndex={-1}
            title="Reorder folder"
            aria-label="Reorder folder"
            draggable
            onDragStart={(e) => {
              e.dataTransfer!.setData(FOLDER_MIME, f.id);
              e.dataTransfer!.effectAllowed = 'move';
            }}
            onDragEnd={() => setInsert(null)}
          >
            ⋮⋮
          </span>
          <button type="button" class="folder-toggle" aria-expanded={open} onClick={() => void model.updateFolder(f.id, { collapsed: !f.collapsed })}>
            <span class="folder-icon" aria-hidden="true">{f.icon || '▰'}</span>
            <span class="folder-text">
              <span class="folder-name">{f.name}</span>
              <span class="folder-summary" title={summary}>{summary}</span>
            </span>
          </button>
          <button type="button" class="icon-btn" title="New chat in folder" aria-label="New chat in folder" onClick={() => void model.newConversation(f.id)}>
            +
          </button>
          <button
            type="button"
            class="icon-btn"
            title="Folder settings"
            aria-label="Folder settings"
            onClick={(e) => {
              const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
              setSettings(settings?.id === f.id ? null : { id: f.id, at: { x: r.right + 8, y: r.top } });
            }}
          >
            ⚙
          </button>
        </div>
        {open && <ul class="conv-list">{g.conversations.map(row)}</ul>}
      </section>
    );
  };

  const menuConv = menu ? find(menu.id) : undefined;
  const settingsFolder = settings ? list?.folderGroups.find((g) => g.folder.id === settings.id)?.folder : undefined;
  return (
    <aside class="sidebar" aria-label="Conversations">
      <div class="sidebar-head">
        <div class="brand">
          <img src="icon.svg" alt="" width="24" height="24" />
          <span>Veltra</span>
        </div>
        <div class="sidebar-actions">
          <button type="button" class="primary-btn" onClick={() => void model.newConversation()}>
            New Chat
          </button>
          <button type="button" class="ghost-btn" onClick={() => setFolderForm(!folderForm)}>
            New Folder
          </button>
        </div>
        {folderForm && <FolderForm onDone={(name, color) => {
          setFolderForm(false);
          if (name) void model.createFolder(name, color);
        }} />}
        <input
          class="search"
          type="search"
          placeholder="Search chats..."
          aria-label="Search chats"
          value={search}
          onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
        />
        {list && (
          <div class="overview">
            <span>{list.overview.totalChats} Chats</span>
            <span>{list.overview.organizedChats} Organized</span>
            <span>{list.overview.pinnedChats} Pinned</span>
            <span>{list.overview.folderCount} Folders</span>
            {list.query && (
              <span class="matches">
                {list.overview.matchingChats} matching {list.overview.matchingChats === 1 ? 'chat' : 'chats'}
              </span>
            )}
            {list.overview.orphanedChats > 0 && <span>{list.overview.orphanedChats} chats recovered from removed folders</span>}
          </div>
        )}
      </div>
      <SelectionBar
        sel={sel}
        onDelete={() => {
          const ids = [...sel.selected];
          onAskDelete(ids, deleteQuestion(ids.length), '', () => sel.setMode(false));
        }}
      />
      <nav
        class={`conversation-list${sel.mode ? ' selecting' : ''}`}
        aria-label="Conversation list"
        onScroll={() => {
          setMenu(null);
          setSettings(null);
        }}
      >
        {list && !list.hasResults && <p class="empty-note">{list.query ? 'No matching chats.' : 'No conversations yet.'}</p>}
        {list && list.pinned.length > 0 && (
          <section class="pinned">
            <h2 class="section-title">Pinned</h2>
            <ul class="conv-list">{list.pinned.map(row)}</ul>
          </section>
        )}
        {list?.folderGroups.map(group)}
        {list && (
          <section class={`uncategorized${dropTarget === '__none' ? ' drop-here' : ''}`} {...dropChats(null)}>
            {list.folderGroups.length > 0 && list.uncategorized.length > 0 && <h2 class="section-title">Chats</h2>}
            <ul class="conv-list">{list.uncategorized.map(row)}</ul>
            {list.folderGroups.length > 0 && list.uncategorized.length === 0 && (
              <p class="empty-note">Drop chats here to remove their folder</p>
            )}
          </section>
        )}
      </nav>
      {menu && menuConv && (
        <RowMenu
          key={menu.id}
          at={menu.at}
          conv={menuConv}
          groups={list?.folderGroups ?? []}
          onClose={() => setMenu(null)}
          act={{
            rename: () => setRenaming(menuConv.id),
            togglePin: () => void model.togglePin(menuConv.id),
            move: (folderId) => void model.move([menuConv.id], folderId),
            remove: () => onAskDelete([menuConv.id], null, menuConv.title),
          }}
        />
      )}
      {settingsFolder && settings && (
        <FolderSettings key={settings.id} model={model} folder={settingsFolder} at={settings.at} onClose={() => setSettings(null)} />
      )}
    </aside>
  );
}

function FolderForm({ onDone }: { onDone: (name: string, color?: string) => void }) {
  const [name, setName] = useState('');
  const [color, setColor] = useState('');
  return (
    <div class="folder-form">
      <input
        aria-label="Folder name"
        placeholder="Folder name"
        value={name}
        ref={(el) => el?.focus()}
        onInput={(e) => setName((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') onDone(name.trim(), color || undefined);
          if (e.key === 'Escape') onDone('');
        }}
      />
      <select aria-label="Folder colour" value={color} onChange={(e) => setColor((e.target as HTMLSelectElement).value)}>
        <option value="">Auto</option>
        {FOLDER_COLORS.map((c) => (
          <option value={c} key={c}>
            {colorLabel(c)}
          </option>
        ))}
      </select>
    </div>
  );
}
