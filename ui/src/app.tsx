// The main page's shell: header with the connection state, the sidebar frame and the chat area.
import { useEffect, useState } from 'preact/hooks';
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
  useEffect(() => {
    client.invoke<AppInfo>('app_info').then(setInfo, () => undefined);
  }, [client]);

  return (
    <div class="app">
      <aside class="sidebar" aria-label="Conversations">
        <div class="sidebar-head">
          <div class="brand">
            <img src="icon.svg" alt="" width="24" height="24" />
            <span>Veltra</span>
          </div>
        </div>
        <nav class="conversation-list" aria-label="Conversation list">
          <p class="empty-note">No conversations yet.</p>
        </nav>
        <footer class="sidebar-foot">
          <ConnectionBadge state={state} />
          {info && <span class="version">v{info.version}</span>}
        </footer>
      </aside>
      <main class="chat" aria-label="Chat">
        <section class="messages" role="log" aria-label="Messages">
          <div class="welcome">
            <h1>What can I help you with?</h1>
            <p>
              Ask a question, attach files or folders, or let Veltra work on your computer with its
              tools.
            </p>
          </div>
        </section>
      </main>
    </div>
  );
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
