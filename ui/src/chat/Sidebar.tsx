// The conversation sidebar: new chat and folder, search, the overview strip, pinned chats, the
// coloured folders and the uncategorised chats; rename, pin, move and delete (with a question);
// chats dragged onto a folder move into it, folders dragged onto each other reorder.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ChatModel } from './model';
import type { ConversationSummary, FolderGroup } from './types';

export const CONVERSATIONS_MIME = 'application/x-veltra-conversations';
const FOLDER_MIME = 'application/x-veltra-folder';
const COLORS = ['cyan', 'purple', 'green', 'orange', 'blue', 'red'];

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

interface Menu {
  id: string;
  x: number;
  y: number;
}

export function Sidebar({ model, onAskDelete }: { model: ChatModel; onAskDelete: (ids: string[], title: string) => void }) {
  const list = model.list;
  const [search, setSearch] = useState(model.query);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [folderForm, setFolderForm] = useState(false);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();

  useEffect(() => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => model.setQuery(search), 150);
  }, [search]);
  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    window.addEventListener('click', close);
    window.addEventListener('resize', close);
    return () => {
      window.removeEventListener('click', close);
      window.removeEventListener('resize', close);
    };
  }, [menu]);

  const all = list ? [...list.pinned, ...list.folderGroups.flatMap((g) => g.conversations), ...list.uncategorized] : [];
  const find = (id: string) => all.find((c) => c.id === id);

  const row = (c: ConversationSummary) => {
    const current = model.current?.id === c.id;
    const st = model.states[c.id];
    const streaming = c.streaming || st?.streaming;
    const model_ = c.metadata?.model?.split('/').pop()?.slice(0, 15);
    return (
      <li
        key={c.id}
        class={`conv-row${current ? ' current' : ''}${streaming ? ' streaming' : ''}`}
        draggable
        onDragStart={(e) => {
          e.dataTransfer!.setData(CONVERSATIONS_MIME, JSON.stringify([c.id]));
          e.dataTransfer!.setData('text/plain', c.id);
        }}
        onContextMenu={(e) => {
          e.preventDefault();
          setMenu({ id: c.id, x: Math.min(e.clientX, window.innerWidth - 212), y: Math.min(e.clientY, window.innerHeight - 212) });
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
          <button type="button" class="conv-main" aria-current={current} onClick={() => void model.select(c.id)}>
            <span class="conv-title">
              {c.pinned && <span class="mark" title="Pinned">📌</span>}
              {streaming && <span class="live-dot" title="Answering" />}
              {c.title}
            </span>
            <span class="conv-meta">
              {c.messageCount} msg{model_ ? ` · ${model_}` : ''} · {activityLabel(c.updatedAt)}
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
            setMenu({ id: c.id, x: Math.min(r.left, window.innerWidth - 212), y: Math.min(r.bottom, window.innerHeight - 212) });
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
    const n = g.totalConversationCount;
    const summary = n
      ? `${n} chat${n === 1 ? '' : 's'}${g.pinnedConversationCount ? ` · ${g.pinnedConversationCount} pinned` : ''} · ${g.latestActivityAt ?? ''}`
      : 'No chats yet';
    const open = searching || !f.collapsed;
    return (
      <section
        key={f.id}
        class={`folder folder-${f.color ?? 'cyan'}${g.streaming ? ' folder-live' : ''}${dropTarget === f.id ? ' drop-here' : ''}`}
        {...dropChats(f.id)}
      >
        <div
          class="folder-head"
          draggable
          onDragStart={(e) => e.dataTransfer!.setData(FOLDER_MIME, f.id)}
          onDragOver={(e) => {
            if (e.dataTransfer?.types.includes(FOLDER_MIME)) e.preventDefault();
          }}
          onDrop={(e) => {
            const dragged = e.dataTransfer?.getData(FOLDER_MIME);
            if (!dragged || dragged === f.id) return;
            const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
            void model.reorderFolders(dragged, f.id, e.clientY < r.top + r.height / 2 ? 'before' : 'after');
          }}
        >
          <button type="button" class="folder-toggle" aria-expanded={open} onClick={() => void model.updateFolder(f.id, { collapsed: !f.collapsed })}>
            <span class="folder-icon" aria-hidden="true">{f.icon || '▰'}</span>
            <span class="folder-name">{f.name}</span>
            <span class="folder-summary">{summary}</span>
          </button>
          <button type="button" class="icon-btn" title="New chat in folder" aria-label="New chat in folder" onClick={() => void model.newConversation(f.id)}>
            +
          </button>
          <button type="button" class="icon-btn" title="Delete folder" aria-label={`Delete folder ${f.name}`} onClick={() => void model.deleteFolder(f.id)}>
            ×
          </button>
        </div>
        {open && <ul class="conv-list">{g.conversations.map(row)}</ul>}
      </section>
    );
  };

  const menuConv = menu ? find(menu.id) : undefined;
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
      <nav class="conversation-list" aria-label="Conversation list" onScroll={() => setMenu(null)}>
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
        <div class="menu" role="menu" style={{ left: `${Math.max(12, menu.x)}px`, top: `${Math.max(12, menu.y)}px` }} onClick={(e) => e.stopPropagation()}>
          <button type="button" role="menuitem" onClick={() => { setRenaming(menuConv.id); setMenu(null); }}>Rename</button>
          <button type="button" role="menuitem" onClick={() => { void model.togglePin(menuConv.id); setMenu(null); }}>
            {menuConv.pinned ? 'Unpin' : 'Pin to top'}
          </button>
          <div class="menu-label">Move to folder</div>
          {menuConv.folderId && (
            <button type="button" role="menuitem" onClick={() => { void model.move([menuConv.id], null); setMenu(null); }}>Remove from folder</button>
          )}
          {list?.folderGroups.length ? (
            list.folderGroups.map((g) => (
              <button type="button" role="menuitem" key={g.folder.id} onClick={() => { void model.move([menuConv.id], g.folder.id); setMenu(null); }}>
                ▸ {g.folder.name}
              </button>
            ))
          ) : (
            <div class="menu-note">No folders yet</div>
          )}
          <button type="button" role="menuitem" class="danger" onClick={() => { onAskDelete([menuConv.id], menuConv.title); setMenu(null); }}>Delete</button>
        </div>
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
        {COLORS.map((c) => (
          <option value={c} key={c}>
            {c[0].toUpperCase() + c.slice(1)}
          </option>
        ))}
      </select>
    </div>
  );
}
