import { describe, expect, it } from 'vitest';
import { backoffDelay, BridgeClient, BridgeError, type ConnectionState, takeTokenFromLocation } from './client';

const TOKEN = 'a'.repeat(64);

/** A response whose body the test writes to and closes. */
function streamingResponse() {
  let ctl!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({ start: (c) => (ctl = c) });
  const enc = new TextEncoder();
  return {
    response: new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } }),
    write: (t: string) => ctl.enqueue(enc.encode(t)),
    end: () => ctl.close(),
    fail: () => ctl.error(new TypeError('network error')),
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

function harness(responses: Array<Response | (() => Response)>) {
  const calls: { url: string; init: RequestInit }[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const states: ConnectionState[] = [];
  const client = new BridgeClient({
    token: TOKEN,
    fetch: (async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      const r = responses.shift();
      if (!r) throw new TypeError('Failed to fetch');
      return typeof r === 'function' ? r() : r;
    }) as unknown as typeof fetch,
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
    clearTimeout: () => undefined,
  });
  client.onState((s) => states.push(s));
  return { client, calls, timers, states };
}

describe('BridgeClient events', () => {
  it('reads events, reconnects with growing delays and resumes after the last id', async () => {
    const first = streamingResponse();
    const second = streamingResponse();
    const h = harness([first.response, () => { throw new TypeError('Failed to fetch'); }, second.response]);
    const got: string[] = [];
    h.client.on('*', (e) => got.push(`${e.name}:${JSON.stringify(e.payload)}`));
    h.client.connect();
    await tick();
    expect(h.client.state.kind).toBe('connected');
    expect((h.calls[0].init.headers as Record<string, string>).Authorization).toBe(`Bearer ${TOKEN}`);
    expect(h.calls[0].url).toBe('/api/events');
    first.write('id: 7\nevent: tray-new-chat\ndata: nu');
    first.write('ll\n\nid: 8\nevent: veltra-drag-leave\ndata: null\n\n');
    await tick();
    expect(got).toEqual(['tray-new-chat:null', 'veltra-drag-leave:null']);

    first.fail();
    await tick();
    expect(h.client.state).toMatchObject({ kind: 'reconnecting', attempt: 1, inMs: 500 });
    h.timers.shift()!.fn();
    await tick();
    await tick();
    expect(h.client.state).toMatchObject({ kind: 'reconnecting', attempt: 2, inMs: 1000 });
    h.timers.shift()!.fn();
    await tick();
    expect(h.client.state.kind).toBe('connected');
    expect((h.calls[2].init.headers as Record<string, string>)['Last-Event-ID']).toBe('8');
    second.write('id: 9\nevent: x\ndata: {"a":1}\n\n');
    await tick();
    expect(got.at(-1)).toBe('x:{"a":1}');
    h.client.close();
    expect(h.client.state.kind).toBe('closed');
  });

  it('stops retrying when the token is refused', async () => {
    const h = harness([new Response('', { status: 401 })]);
    h.client.connect();
    await tick();
    expect(h.client.state.kind).toBe('unauthorised');
    expect(h.timers).toHaveLength(0);
  });

  it('caps the back-off', () => {
    expect([1, 2, 3, 4, 5, 6, 7, 20].map((a) => backoffDelay(a))).toEqual([500, 1000, 2000, 4000, 8000, 15000, 15000, 15000]);
  });
});

describe('BridgeClient.invoke', () => {
  it('answers the value, the command error, or a refusal', async () => {
    const h = harness([
      new Response('{"name":"Veltra"}', { status: 200 }),
      new Response('{"error":"Invalid conversation ID: .."}', { status: 500 }),
      new Response('', { status: 403 }),
    ]);
    await expect(h.client.invoke('app_info')).resolves.toEqual({ name: 'Veltra' });
    expect(h.calls[0].url).toBe('/api/invoke/app_info');
    expect(h.calls[0].init.body).toBe('{}');
    await expect(h.client.invoke('load_image', { conversationId: '..' })).rejects.toEqual(
      new BridgeError('Invalid conversation ID: ..', 500),
    );
    await expect(h.client.invoke('save_image')).rejects.toThrow('save_image was refused by the bridge');
  });
});

describe('takeTokenFromLocation', () => {
  it('takes the token and removes it from the address', () => {
    const replaced: string[] = [];
    const hist = { state: null, replaceState: (_s: unknown, _t: string, url: string) => replaced.push(url) } as unknown as History;
    const loc = { hash: `#token=${TOKEN}`, pathname: '/', search: '' } as Location;
    expect(takeTokenFromLocation(loc, hist)).toBe(TOKEN);
    expect(replaced).toEqual(['/']);
    expect(takeTokenFromLocation({ hash: '#token=short', pathname: '/', search: '' } as Location, hist)).toBeUndefined();
  });
});
