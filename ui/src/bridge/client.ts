// The one client of the bridge: typed command calls and the event stream.
//
// Commands are POST /api/invoke/<name> with one JSON object; the answer is the command's JSON value
// or an error carrying the command's message. Events come from GET /api/events, read with fetch
// (so the token travels in a header, never in the URL); a broken stream is reopened with growing
// delays and resumes after the last event seen. The connection state is observable.

import { SseParser } from './sse';

export type ConnectionState =
  | { kind: 'connecting' }
  | { kind: 'connected' }
  | { kind: 'reconnecting'; attempt: number; inMs: number; reason: string }
  | { kind: 'unauthorised' }
  | { kind: 'closed' };

export interface BridgeEvent<T = unknown> {
  name: string;
  payload: T;
  id?: string;
}

export class BridgeError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = 'BridgeError';
  }
}

export interface BackoffOptions {
  initialMs: number;
  maxMs: number;
  factor: number;
}

export const DEFAULT_BACKOFF: BackoffOptions = { initialMs: 500, maxMs: 15000, factor: 2 };

/** The wait before reconnect attempt `attempt` (1-based). */
export function backoffDelay(attempt: number, o: BackoffOptions = DEFAULT_BACKOFF): number {
  return Math.min(o.maxMs, o.initialMs * Math.pow(o.factor, Math.max(0, attempt - 1)));
}

export interface ClientOptions {
  token: string;
  baseUrl?: string;
  fetch?: typeof fetch;
  backoff?: BackoffOptions;
  /** Replaceable timer, for tests. */
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (handle: unknown) => void;
}

type Listener = (e: BridgeEvent) => void;

export class BridgeClient {
  private readonly token: string;
  private readonly base: string;
  private readonly doFetch: typeof fetch;
  private readonly backoff: BackoffOptions;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (h: unknown) => void;
  private listeners = new Map<string, Set<Listener>>();
  private stateListeners = new Set<(s: ConnectionState) => void>();
  private current: ConnectionState = { kind: 'closed' };
  private abort: AbortController | undefined;
  private timer: unknown;
  private attempt = 0;
  private lastEventId: string | undefined;
  private running = false;

  constructor(o: ClientOptions) {
    this.token = o.token;
    this.base = o.baseUrl ?? '';
    this.doFetch = o.fetch ?? fetch.bind(globalThis);
    this.backoff = o.backoff ?? DEFAULT_BACKOFF;
    this.setTimer = o.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = o.clearTimeout ?? ((h) => clearTimeout(h as number));
  }

  get state(): ConnectionState {
    return this.current;
  }

  onState(fn: (s: ConnectionState) => void): () => void {
    this.stateListeners.add(fn);
    fn(this.current);
    return () => this.stateListeners.delete(fn);
  }

  /** Listens to one event name ("*" for all). Returns the function that stops listening. */
  on<T = unknown>(name: string, fn: (e: BridgeEvent<T>) => void): () => void {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(fn as Listener);
    return () => set!.delete(fn as Listener);
  }

  /** Calls a command; rejects with a BridgeError carrying the command's message. */
  async invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    const res = await this.doFetch(`${this.base}/api/invoke/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      cache: 'no-store',
    });
    const text = await res.text();
    if (res.ok) return (text ? JSON.parse(text) : null) as T;
    let message = `${command} failed (HTTP ${res.status})`;
    if (res.status === 401 || res.status === 403) message = `${command} was refused by the bridge`;
    try {
      const body = JSON.parse(text);
      if (body && typeof body.error === 'string') message = body.error;
    } catch {
      /* a bare refusal has no body */
    }
    throw new BridgeError(message, res.status);
  }

  /** Opens the event stream (and keeps it open until close()). */
  connect(): void {
    if (this.running) return;
    this.running = true;
    this.attempt = 0;
    this.open();
  }

  close(): void {
    this.running = false;
    if (this.timer !== undefined) this.clearTimer(this.timer);
    this.timer = undefined;
    this.abort?.abort();
    this.setState({ kind: 'closed' });
  }

  private setState(s: ConnectionState) {
    this.current = s;
    for (const fn of this.stateListeners) fn(s);
  }

  private dispatch(e: BridgeEvent) {
    for (const key of [e.name, '*']) for (const fn of this.listeners.get(key) ?? []) fn(e);
  }

  private async open() {
    this.timer = undefined;
    this.setState({ kind: 'connecting' });
    const abort = (this.abort = new AbortController());
    let reason = 'the connection ended';
    try {
      const headers: Record<string, string> = { Authorization: `Bearer ${this.token}` };
      if (this.lastEventId !== undefined) headers['Last-Event-ID'] = this.lastEventId;
      const res = await this.doFetch(`${this.base}/api/events`, {
        headers,
        signal: abort.signal,
        cache: 'no-store',
      });
      if (res.status === 401 || res.status === 403) {
        // A token the server does not know stays unknown: retrying would not help.
        this.running = false;
        this.setState({ kind: 'unauthorised' });
        return;
      }
      if (!res.ok || !res.body) throw new Error(`HTTP ${res.status}`);
      this.attempt = 0;
      this.setState({ kind: 'connected' });
      const parser = new SseParser();
      const reader = res.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        const events = done ? parser.end() : parser.push(value);
        for (const ev of events) {
          if (ev.id !== undefined) this.lastEventId = ev.id;
          let payload: unknown = null;
          try {
            payload = ev.data === '' ? null : JSON.parse(ev.data);
          } catch {
            payload = ev.data;
          }
          this.dispatch({ name: ev.event, payload, id: ev.id });
        }
        if (done) break;
      }
    } catch (err) {
      if (abort.signal.aborted) return;
      reason = err instanceof Error ? err.message : String(err);
    }
    if (!this.running) return;
    this.attempt++;
    const inMs = backoffDelay(this.attempt, this.backoff);
    this.setState({ kind: 'reconnecting', attempt: this.attempt, inMs, reason });
    this.timer = this.setTimer(() => {
      if (this.running) void this.open();
    }, inMs);
  }
}

/**
 * Reads the token from the address fragment ("#token=..."), then removes it from the address bar
 * and the history entry. The token then lives only in memory.
 */
export function takeTokenFromLocation(loc: Location, hist: History): string | undefined {
  const m = /(?:^#|&)token=([0-9a-f]{64})(?:&|$)/.exec(loc.hash);
  if (!m) return undefined;
  hist.replaceState(hist.state, '', loc.pathname + loc.search);
  return m[1];
}
