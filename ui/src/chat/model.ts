// The main view's state as the page holds it: what the core published (the list, the conversation
// on screen, overlays of streaming messages, executor states, pending confirmations) and the
// composer's unsent attachments. Every action is forwarded to the core; nothing here decides how
// a conversation runs.
import { useEffect, useState } from 'preact/hooks';
import type { BridgeClient } from '../bridge/client';
import type {
  AgentState,
  Attachment,
  ChatMessage,
  ChatSettings,
  ConversationView,
  FolderChoices,
  ListView,
  Notice,
  OverlayUpdate,
  PendingConfirmation,
  UsageInfo,
} from './types';
import { setImageLoader } from './images';

export interface ConvState {
  state: AgentState | null;
  streaming: boolean;
  question: string | null;
}

const NEW_KEY = '';

export class ChatModel {
  list: ListView | null = null;
  query = '';
  current: ConversationView | null = null;
  overlays = new Map<string, Partial<ChatMessage>>();
  states: Record<string, ConvState> = {};
  confirmations: PendingConfirmation[] = [];
  notices: Notice[] = [];
  settings: ChatSettings | null = null;
  folderChoices: FolderChoices | null = null;
  unsent = new Map<string, Attachment[]>();
  hostDrag = false;
  settingsOpen = false;
  private hostDropAt = 0;
  hostDropHandled = false;
  private listeners = new Set<() => void>();
  private listTimer: ReturnType<typeof setTimeout> | undefined;
  private noticeId = 0;
  private offs: Array<() => void> = [];

  /** Token usage and context items of the conversation on screen. */
  usage: UsageInfo | null = null;

  constructor(readonly client: BridgeClient) {
    setImageLoader((ref) => client.invoke<string>('load_image', { ...ref }));
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private changed(): void {
    for (const fn of this.listeners) fn();
  }

  start(): void {
    const c = this.client;
    this.offs.push(
      c.on<{ conversationId: string; message: ChatMessage }>('chat-message', (e) => {
        const p = e.payload;
        if (!p || !this.current || this.current.id !== p.conversationId) return;
        const messages = this.current.messages.slice();
        const i = messages.findIndex((m) => m.id === p.message.id);
        if (i >= 0) messages[i] = p.message;
        else messages.push(p.message);
        this.current = { ...this.current, messages, messageCount: messages.length };
        this.changed();
      }),
      c.on<{ updates: OverlayUpdate[] }>('chat-overlay', (e) => {
        for (const u of e.payload?.updates ?? []) {
          if (u.fields) this.overlays.set(u.messageId, u.fields);
          else this.overlays.delete(u.messageId);
        }
        this.changed();
      }),
      c.on<{ conversationId: string } & ConvState>('chat-state', (e) => {
        const p = e.payload;
        if (!p) return;
        this.states = { ...this.states, [p.conversationId]: { state: p.state, streaming: p.streaming, question: p.question } };
        if (this.current?.id === p.conversationId)
          this.current = { ...this.current, state: p.state, streaming: p.streaming, question: p.question };
        this.changed();
      }),
      c.on<{ conversationId: string; question: string | null }>('chat-human-input', (e) => {
        const p = e.payload;
        if (!p) return;
        const prev = this.states[p.conversationId] ?? { state: null, streaming: false, question: null };
        this.states = { ...this.states, [p.conversationId]: { ...prev, question: p.question } };
        if (this.current?.id === p.conversationId) this.current = { ...this.current, question: p.question };
        this.changed();
      }),
      c.on<{ conversationId: string; messageIds: string[] }>('chat-messages-deleted', (e) => {
        const p = e.payload;
        if (!p || !this.current || this.current.id !== p.conversationId) return;
        const gone = new Set(p.messageIds);
        const messages = this.current.messages.filter((m) => !gone.has(m.id));
        this.current = { ...this.current, messages, messageCount: messages.length };
        this.changed();
      }),
      c.on<{ pending: PendingConfirmation[] }>('chat-confirmations', (e) => {
        this.confirmations = e.payload?.pending ?? [];
        this.changed();
      }),
      c.on<{ message: string; type: Notice['type'] }>('chat-notice', (e) => {
        if (e.payload) this.notify(e.payload.message, e.payload.type);
      }),
      c.on<UsageInfo>('chat-usage', (e) => {
        const p = e.payload;
        if (!p || (p.conversationId ?? null) !== (this.current?.id ?? null)) return;
        this.usage = p;
        this.changed();
      }),
      c.on('conversations-changed', () => this.refreshListSoon()),
      c.on<{ paths?: string[] }>('veltra-drag-enter', (e) => {
        if (e.payload?.paths?.length) {
          this.hostDrag = true;
          this.changed();
        }
      }),
      c.on('veltra-drag-leave', () => {
        this.hostDrag = false;
        this.changed();
      }),
      c.on<{ paths?: string[] }>('veltra-drag-drop', (e) => {
        const paths = e.payload?.paths ?? [];
        if (!paths.length && !this.hostDrag) return;
        this.hostDrag = false;
        this.hostDropAt = Date.now();
        if (paths.length) {
          this.hostDropHandled = true;
          void this.attachPaths(paths);
        }
        this.changed();
      }),
      c.on('tray-new-chat', () => void this.newConversation()),
      c.on('tray-open-settings', () => this.toggleSettings()),
      // A key saved in the settings: the welcome screen and the prompts follow.
      c.on('chat-settings', () => void this.reloadSettings()),
    );
    // A hidden window publishes nothing; shown again, what waited arrives at once.
    const vis = () => void this.client.invoke('chat_window_visibility', { visible: !document.hidden }).catch(() => undefined);
    document.addEventListener('visibilitychange', vis);
    this.offs.push(() => document.removeEventListener('visibilitychange', vis));
  }

  /** After (re)connecting: everything is read again. */
  async load(): Promise<void> {
    const [settings, status] = await Promise.all([
      this.client.invoke<ChatSettings>('chat_settings'),
      this.client.invoke<{ pending: PendingConfirmation[]; states: Record<string, ConvState> }>('chat_status'),
    ]);
    this.settings = settings;
    void this.loadFolderChoices();
    this.confirmations = status.pending;
    this.states = status.states;
    await this.refreshList();
    const cur = this.current?.id ?? this.list?.currentConversationId;
    if (cur) await this.select(cur);
    this.changed();
  }

  toggleSettings(open = !this.settingsOpen): void {
    this.settingsOpen = open;
    this.changed();
  }
  async reloadSettings(): Promise<void> {
    const s = await this.run(this.client.invoke<ChatSettings>('chat_settings'));
    if (s) {
      this.settings = s;
      this.changed();
    }
  }

  /** The desktop's file or folder chooser; false when this run has none (the page then uses its own input). */
  async pickAttachments(kind: 'files' | 'folder'): Promise<boolean> {
    const r = await this.run(
      this.client.invoke<{ available: boolean; attachments: Attachment[]; skipped: string[]; error?: string }>('chat_pick_attachments', { kind }),
    );
    if (!r) return true;
    if (!r.available) return false;
    this.addAttachments(r.attachments);
    this.reportSkipped(r.skipped);
    return true;
  }

  stop(): void {
    for (const off of this.offs) off();
    this.offs = [];
  }

  notify(message: string, type: Notice['type'] = 'info', duration = 5000): number {
    const id = ++this.noticeId;
    this.notices = [...this.notices, { id, message, type, duration }];
    if (duration > 0) setTimeout(() => this.dismissNotice(id), duration);
    this.changed();
    return id;
  }
  dismissNotice(id: number): void {
    this.notices = this.notices.filter((n) => n.id !== id);
    this.changed();
  }

  private refreshListSoon(): void {
    if (this.listTimer) return;
    this.listTimer = setTimeout(() => {
      this.listTimer = undefined;
      void this.refreshList();
    }, 80);
  }
  async refreshList(): Promise<void> {
    this.list = await this.client.invoke<ListView>('conversations_list', { query: this.query });
    // The title (set by the first message) and the counts follow the list.
    const cur = this.current;
    if (cur) {
      const all = [...this.list.pinned, ...this.list.folderGroups.flatMap((g) => g.conversations), ...this.list.uncategorized];
      const s = all.find((c) => c.id === cur.id);
      if (s) this.current = { ...cur, title: s.title, pinned: s.pinned, folderId: s.folderId };
    }
    this.changed();
  }
  setQuery(q: string): void {
    this.query = q;
    this.refreshListSoon();
  }

  private async run<T>(p: Promise<T>): Promise<T | undefined> {
    try {
      return await p;
    } catch (err) {
      this.notify((err as Error).message, 'error');
      return undefined;
    }
  }

  async select(id: string | null): Promise<void> {
    const view = await this.run(this.client.invoke<ConversationView | null>('conversation_select', { id }));
    if (view === undefined) return;
    this.current = view;
    this.usage = view ? { conversationId: view.id, usage: view.usage ?? null, contextItems: view.contextItems ?? [] } : null;
    this.changed();
  }
  async newConversation(folderId?: string): Promise<void> {
    const r = await this.run(this.client.invoke<{ id: string }>('conversation_create', { folderId: folderId ?? null }));
    if (r) await this.select(r.id);
  }
  rename(id: string, title: string) {
    return this.run(this.client.invoke('conversation_rename', { id, title }));
  }
  togglePin(id: string) {
    return this.run(this.client.invoke('conversation_toggle_pin', { id }));
  }
  move(ids: string[], folderId: string | null) {
    return this.run(this.client.invoke('conversations_move', { ids, folderId }));
  }
  async remove(ids: string[]): Promise<void> {
    await this.run(this.client.invoke('conversations_delete', { ids }));
    if (this.current && ids.includes(this.current.id)) {
      await this.refreshList();
      await this.select(this.list?.currentConversationId ?? null);
    }
  }
  createFolder(name: string, color?: string) {
    return this.run(this.client.invoke('folder_create', { name, color: color ?? null }));
  }
  updateFolder(id: string, patch: { name?: string; color?: string; collapsed?: boolean }) {
    return this.run(this.client.invoke('folder_update', { id, ...patch }));
  }
  async loadFolderChoices(): Promise<void> {
    const r = await this.run(this.client.invoke<FolderChoices>('folder_settings_choices'));
    if (r) {
      this.folderChoices = r;
      this.changed();
    }
  }
  saveFolderSettings(id: string, patch: Record<string, string | null>) {
    return this.run(this.client.invoke('folder_settings_save', { id, ...patch }));
  }
  deleteFolder(id: string) {
    return this.run(this.client.invoke('folder_delete', { id }));
  }
  reorderFolders(dragged: string, target: string, position: 'before' | 'after') {
    return this.run(this.client.invoke('folders_reorder', { dragged, target, position }));
  }
  async setThinking(enabled: boolean): Promise<void> {
    await this.run(this.client.invoke('chat_set_thinking', { enabled }));
    if (this.settings) this.settings = { ...this.settings, thinking: enabled };
    this.changed();
  }

  // ---- Composer.
  private key(): string {
    return this.current?.id ?? NEW_KEY;
  }
  attachments(): Attachment[] {
    return this.unsent.get(this.key()) ?? [];
  }
  addAttachments(list: Attachment[]): void {
    if (!list.length) return;
    this.unsent.set(this.key(), [...this.attachments(), ...list]);
    this.hostDropHandled = false;
    this.changed();
  }
  removeAttachment(id: string): void {
    this.unsent.set(this.key(), this.attachments().filter((a) => a.id !== id));
    this.changed();
  }
  private reportSkipped(skipped: string[]): void {
    for (const s of skipped) this.notify(s, 'warning');
  }
  async attachPaths(paths: string[]): Promise<void> {
    const r = await this.run(this.client.invoke<{ attachments: Attachment[]; skipped: string[] }>('chat_attach_paths', { paths }));
    if (!r) return;
    this.addAttachments(r.attachments);
    this.reportSkipped(r.skipped);
  }
  async attachConversations(ids: string[]): Promise<void> {
    const r = await this.run(this.client.invoke<{ attachments: Attachment[]; skipped: string[] }>('chat_attach_conversations', { ids }));
    if (!r) return;
    this.addAttachments(r.attachments);
    this.reportSkipped(r.skipped);
  }
  /** A drop the web view reports; ignored when the host just handled the same drop. */
  droppedByWebView(): boolean {
    return this.hostDropHandled || Date.now() - this.hostDropAt < 500;
  }
  async attachFiles(files: File[]): Promise<void> {
    for (const f of files) {
      if (f.size > 20971520) {
        this.notify(`File too large: ${f.name} (${f.size})`, 'warning');
        continue;
      }
      const image = /^image\//.test(f.type);
      let data: string | null = null;
      try {
        data = image ? await readAsDataUrl(f) : await f.text();
      } catch {
        data = null;
      }
      const a = await this.run(
        this.client.invoke<Attachment>('chat_attach_content', {
          name: f.name || `clipboard-${Date.now()}.png`,
          mimeType: f.type || (image ? 'image/png' : ''),
          size: f.size,
          data,
        }),
      );
      if (a) this.addAttachments([a]);
    }
  }

  async send(text: string): Promise<boolean> {
    const attachments = this.attachments();
    if (!text.trim() && !attachments.length) return false;
    // A conversation is on screen before its run starts, so that no event of the run comes before
    // the page shows it (an answer could otherwise finish between the send and the switch).
    const key = this.key();
    if (!this.current) {
      await this.newConversation();
      if (!this.current) return false;
    }
    this.unsent.delete(key);
    this.changed();
    const r = await this.run(
      this.client.invoke<{ kind: string; conversationId: string; returnedAttachments: Attachment[] }>('chat_send', {
        conversationId: this.current?.id ?? null,
        text,
        thinking: this.settings?.thinking ?? false,
        attachments,
      }),
    );
    if (!r) {
      this.unsent.set(this.key(), attachments);
      this.changed();
      return false;
    }
    if (!this.current || this.current.id !== r.conversationId) await this.select(r.conversationId);
    if (r.returnedAttachments.length) this.addAttachments(r.returnedAttachments);
    return true;
  }
  // ---- Message actions (the core refuses them while the conversation answers).
  deleteMessage(messageId: string) {
    const id = this.current?.id;
    return id ? this.run(this.client.invoke('message_delete', { conversationId: id, messageId })) : Promise.resolve(undefined);
  }
  editMessage(messageId: string, text: string) {
    const id = this.current?.id;
    return id ? this.run(this.client.invoke('message_edit', { conversationId: id, messageId, text })) : Promise.resolve(undefined);
  }
  regenerate(messageId: string) {
    const id = this.current?.id;
    return id ? this.run(this.client.invoke('message_regenerate', { conversationId: id, messageId })) : Promise.resolve(undefined);
  }
  toolSummary(messageId: string) {
    const id = this.current?.id;
    return id ? this.run(this.client.invoke<string | null>('message_tool_summary', { conversationId: id, messageId })) : Promise.resolve(undefined);
  }

  stopRun(): void {
    void this.run(this.client.invoke('chat_stop', { conversationId: this.current?.id ?? null }));
  }
  confirm(c: PendingConfirmation, approved: boolean): void {
    void this.run(this.client.invoke('chat_confirm', { conversationId: c.conversationId, toolCallId: c.toolCall.id, approved }));
  }

  /** The stored message with its overlay (stored status and results win, as the core merges). */
  viewOf(m: ChatMessage): ChatMessage {
    const ov = this.overlays.get(m.id);
    if (!ov) return m;
    const merged: ChatMessage = { ...m, ...ov } as ChatMessage;
    if (ov.toolCalls) {
      merged.toolCalls = ov.toolCalls.map((c) => {
        const s = m.toolCalls?.find((x) => x.id === c.id);
        return s ? { ...c, status: s.status, startedAt: s.startedAt ?? c.startedAt } : c;
      });
    }
    if (ov.toolResults) {
      const stored = m.toolResults ?? [];
      const out = ov.toolResults.map((r) => stored.find((s) => s.toolCallId === r.toolCallId) ?? r);
      for (const s of stored) if (!out.some((r) => r.toolCallId === s.toolCallId)) out.push(s);
      merged.toolResults = out;
    }
    return merged;
  }
}

function readAsDataUrl(f: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(f);
  });
}

/** Re-renders the component whenever the model changes. */
export function useModel(model: ChatModel): ChatModel {
  const [, setTick] = useState(0);
  useEffect(() => model.subscribe(() => setTick((t) => t + 1)), [model]);
  return model;
}
