// The main page: the conversation sidebar, the chat view with its composer, the dialogs, banners
// and notices. It renders what the core publishes and forwards input; the session runs in the core.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ModelCatalog, useCatalog } from './chat/catalog';
import { MessageList } from './chat/ChatView';
import { CommandPalette, isPaletteKey } from './chat/CommandPalette';
import { Composer } from './chat/Composer';
import { MessageRail, scrollMessagesToBottom } from './chat/MessageRail';
import { ModelSwitcher } from './chat/ModelPicker';
import type { PaletteConversation } from './chat/paletteScore';
import { MessagePlaceholders, Welcome } from './chat/Welcome';
import { ChatModel, useModel } from './chat/model';
import { AttentionBanner, ConfirmDialog, DeleteDialog, DropOverlay, Notices } from './chat/Overlays';
import { shortcutAction } from './chat/shortcuts';
import { Sidebar } from './chat/Sidebar';
import { SettingsPanel } from './settings/SettingsPanel';
import { UsagePanel } from './chat/UsagePanel';
import type { BridgeClient, ConnectionState } from './bridge/client';
import type { ListView } from './chat/types';

function allConversations(l: ListView): PaletteConversation[] {
  return [...l.pinned, ...l.folderGroups.flatMap((g) => g.conversations), ...l.uncategorized];
}

interface AppInfo {
  name: string;
  version: string;
  shell: 'desktop' | 'browser';
}

function stateText(s: ConnectionState): string {
  switch (s.kind) {
    case 'connecting':
      return 'connecting…';
    case 'connected':
      return 'connected';
    case 'reconnecting':
      return `reconnecting in ${Math.ceil(s.inMs / 1000)} s`;
    case 'unauthorised':
      return 'access refused';
    case 'closed':
      return 'offline';
  }
}

/** "connected" only once a command went out and its answer came back over the event stream. */
function useConnection(client: BridgeClient): ConnectionState {
  const [state, setState] = useState<ConnectionState>({ kind: 'connecting' });
  useEffect(() => {
    let pending: string | undefined;
    const offPong = client.on<{ nonce: string }>('bridge-pong', (e) => {
      if (e.payload && e.payload.nonce === pending) setState({ kind: 'connected' });
    });
    const offState = client.onState((s) => {
      if (s.kind !== 'connected') {
        setState(s);
        return;
      }
      pending = crypto.randomUUID();
      client.invoke('bridge_ping', { nonce: pending }).catch((err: Error) =>
        setState({ kind: 'reconnecting', attempt: 0, inMs: 0, reason: err.message }),
      );
    });
    client.connect();
    return () => {
      offPong();
      offState();
      client.close();
    };
  }, [client]);
  return state;
}

export function ConnectionBadge({ state }: { state: ConnectionState }) {
  const text = stateText(state);
  const detail = state.kind === 'reconnecting' ? state.reason : undefined;
  return (
    <div class={`conn conn-${state.kind}`} role="status" aria-live="polite" title={detail}>
      <span class="conn-dot" aria-hidden="true" />
      <span class="conn-text">{text}</span>
    </div>
  );
}

export function App({ client }: { client: BridgeClient }) {
  const state = useConnection(client);
  const [info, setInfo] = useState<AppInfo | undefined>();
  const model = useMemo(() => new ChatModel(client), [client]);
  useModel(model);
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const [deleting, setDeleting] = useState<{
    ids: string[];
    title: string;
    question: { title: string; text: string } | null;
    after?: () => void;
  } | null>(null);
  const catalog = useMemo(() => new ModelCatalog(client, (m, type) => model.notify(m, type)), [client]);
  useCatalog(catalog);
  const [switcherOpen, setSwitcherOpen] = useState(false);
  const [palette, setPalette] = useState<PaletteConversation[] | null>(null);
  const paletteOpen = useRef(false);
  const closePalette = () => {
    paletteOpen.current = false;
    setPalette(null);
  };
  const togglePalette = () => {
    if (paletteOpen.current) return closePalette();
    paletteOpen.current = true;
    // What the sidebar holds at once, then every conversation whatever its search shows.
    setPalette(model.list ? allConversations(model.list) : []);
    client.invoke<ListView>('conversations_list', { query: '' }).then(
      (l) => paletteOpen.current && setPalette(allConversations(l)),
      () => undefined,
    );
  };

  useEffect(() => {
    model.start();
    catalog.start();
    return () => {
      model.stop();
      catalog.stop();
    };
  }, [model]);
  // Everything is read again after each (re)connection.
  useEffect(() => {
    if (state.kind !== 'connected') return;
    client.invoke<AppInfo>('app_info').then(setInfo, () => undefined);
    model.load().catch((err: Error) => model.notify(err.message, 'error'));
    void catalog.load();
  }, [state.kind]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isPaletteKey(e)) {
        e.preventDefault();
        togglePalette();
        return;
      }
      const action = shortcutAction(model.settings?.appKeybindings, e);
      if (!action) return;
      e.preventDefault();
      if (action === 'toggleModelSwitcher') setSwitcherOpen((o) => !o);
      else if (action === 'newConversation') void model.newConversation();
      else if (action === 'focusInput') inputRef.current?.focus();
      else if (action === 'toggleSettings') model.toggleSettings();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [model]);

  const cur = model.current;
  const confirmation = model.confirmations.find((c) => c.conversationId === cur?.id);
  const status = cur?.state?.status;
  const send = (t: string) => void model.send(t);
  const activeModel = catalog.activeModel(cur?.id, cur?.metadata?.model);
  const chooseModel = (id: string) => void catalog.setModel(cur?.id ?? null, id, cur?.metadata?.model);
  return (
    <div class="app">
      <div class="sidebar-wrap">
        <Sidebar model={model} onAskDelete={(ids, question, title, after) => setDeleting({ ids, question, title, after })} />
        <footer class="sidebar-foot">
          <ConnectionBadge state={state} />
          {info && <span class="version">v{info.version}</span>}
        </footer>
      </div>
      <main class="chat" aria-label="Chat">
        <header class="chat-head">
          <h1 class="chat-title">{cur?.title ?? 'New Conversation'}</h1>
          {status && status !== 'idle' && <span class={`status-pill status-${status}`}>{statusLabel(status, cur?.state?.currentTool)}</span>}
          <span class="head-spacer" />
          {cur && <UsagePanel usage={model.usage} />}
          <ModelSwitcher catalog={catalog} activeModel={activeModel} open={switcherOpen} onOpenChange={setSwitcherOpen} onSelect={chooseModel} />
        </header>
        {cur && cur.messages.length > 0 ? (
          <div class="messages-area">
            <MessageList model={model} messages={cur.messages} />
            <MessageRail conversationId={cur.id} messages={cur.messages} />
          </div>
        ) : cur && cur.messageCount > 0 ? (
          <MessagePlaceholders count={cur.messageCount} />
        ) : (
          <div class="messages">
            <Welcome settings={model.settings} onSend={send} onOpenSettings={() => model.toggleSettings(true)} />
          </div>
        )}
        <AttentionBanner model={model} />
        <Composer model={model} inputRef={inputRef} />
        {model.hostDrag && <DropOverlay />}
      </main>
      {confirmation && <ConfirmDialog model={model} c={confirmation} />}
      {model.settingsOpen && <SettingsPanel client={client} onClose={() => model.toggleSettings(false)} />}
      {deleting && (
        <DeleteDialog
          title={deleting.title}
          count={deleting.ids.length}
          question={deleting.question}
          onDone={(ok) => {
            if (ok) {
              void model.remove(deleting.ids);
              deleting.after?.();
            }
            setDeleting(null);
          }}
        />
      )}
      {palette && (
        <CommandPalette
          conversations={palette}
          models={catalog.models}
          onClose={closePalette}
          actions={{
            newConversation: () => void model.newConversation(),
            selectConversation: (id) => void model.select(id),
            setDefaultModel: (id) => void catalog.setDefaultModel(id),
            focusInput: () => inputRef.current?.focus(),
            scrollToBottom: scrollMessagesToBottom,
          }}
        />
      )}
      <Notices model={model} />
    </div>
  );
}

function statusLabel(status: string, tool?: string): string {
  switch (status) {
    case 'thinking':
      return 'Thinking…';
    case 'planning':
      return 'Planning…';
    case 'executing':
      return tool ? `Running ${tool}…` : 'Working…';
    case 'waiting_confirmation':
      return 'Waiting for your confirmation';
    case 'waiting_human_input':
      return 'Waiting for your answer';
    default:
      return status;
  }
}

export function MissingToken() {
  return (
    <div class="gate">
      <h1>This page needs its access link</h1>
      <p>
        Veltra's address carries a one-time key that the page keeps in memory only. Open the full
        link that <code>veltra serve</code> printed, or start <code>veltra serve</code> again for a
        new one.
      </p>
    </div>
  );
}
