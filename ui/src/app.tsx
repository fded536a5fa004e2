// The main page: the conversation sidebar, the chat view with its composer, the dialogs, banners
// and notices. It renders what the core publishes and forwards input; the session runs in the core.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { MessageList, Welcome } from './chat/ChatView';
import { Composer } from './chat/Composer';
import { ChatModel, useModel } from './chat/model';
import { AttentionBanner, ConfirmDialog, DeleteDialog, DropOverlay, Notices } from './chat/Overlays';
import { shortcutAction } from './chat/shortcuts';
import { Sidebar } from './chat/Sidebar';
import type { BridgeClient, ConnectionState } from './bridge/client';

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

  useEffect(() => {
    model.start();
    return () => model.stop();
  }, [model]);
  // Everything is read again after each (re)connection.
  useEffect(() => {
    if (state.kind !== 'connected') return;
    client.invoke<AppInfo>('app_info').then(setInfo, () => undefined);
    model.load().catch((err: Error) => model.notify(err.message, 'error'));
  }, [state.kind]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const action = shortcutAction(model.settings?.appKeybindings, e);
      if (!action) return;
      e.preventDefault();
      if (action === 'newConversation') void model.newConversation();
      else if (action === 'focusInput') inputRef.current?.focus();
      else if (action === 'toggleSettings') model.notify('Settings are not available in this window yet.', 'info', 3000);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [model]);

  const cur = model.current;
  const confirmation = model.confirmations.find((c) => c.conversationId === cur?.id);
  const status = cur?.state?.status;
  const send = (t: string) => void model.send(t);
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
        {cur && (
          <header class="chat-head">
            <h1 class="chat-title">{cur.title}</h1>
            {status && status !== 'idle' && <span class={`status-pill status-${status}`}>{statusLabel(status, cur.state?.currentTool)}</span>}
          </header>
        )}
        {cur && cur.messages.length > 0 ? (
          <MessageList model={model} messages={cur.messages} />
        ) : cur && cur.messageCount > 0 ? (
          <div class="messages">
            {Array.from({ length: Math.min(cur.messageCount, 4) }, (_, i) => (
              <div class="message-placeholder" key={i} />
            ))}
          </div>
        ) : (
          <div class="messages">
            <Welcome model={model} onSend={send} />
          </div>
        )}
        <AttentionBanner model={model} />
        <Composer model={model} inputRef={inputRef} />
        {model.hostDrag && <DropOverlay />}
      </main>
      {confirmation && <ConfirmDialog model={model} c={confirmation} />}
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
