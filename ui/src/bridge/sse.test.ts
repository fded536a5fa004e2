import { describe, expect, it } from 'vitest';
import { SseParser, type StreamEvent } from './sse';

const enc = new TextEncoder();

function parseInPieces(text: string, sizes: number[]): StreamEvent[] {
  const bytes = enc.encode(text);
  const p = new SseParser();
  const out: StreamEvent[] = [];
  let at = 0;
  let i = 0;
  while (at < bytes.length) {
    const n = sizes[i++ % sizes.length];
    out.push(...p.push(bytes.slice(at, at + n)));
    at += n;
  }
  out.push(...p.end());
  return out;
}

describe('SseParser', () => {
  const stream =
    ': connected\n\n' +
    'id: 1\nevent: veltra-drag-enter\ndata: {"paths":["/tmp/ä ö.txt"],"position":{"x":1,"y":2}}\n\n' +
    'id: 2\r\nevent: tray-new-chat\r\ndata: null\r\n\r\n' +
    'data: line one\ndata: line two\n\n' +
    'event: no-data\n\n' +
    'id: 3\revent: cr-only\rdata:x\r\r' +
    'event: unfinished\ndata: never closed';
  const expected: StreamEvent[] = [
    { id: '1', event: 'veltra-drag-enter', data: '{"paths":["/tmp/ä ö.txt"],"position":{"x":1,"y":2}}' },
    { id: '2', event: 'tray-new-chat', data: 'null' },
    { id: '2', event: 'message', data: 'line one\nline two' },
    { id: '3', event: 'cr-only', data: 'x' },
  ];

  it.each([[[1]], [[2]], [[3, 1]], [[7]], [[1000]]])('gives the same events for reads of %j bytes', (sizes) => {
    expect(parseInPieces(stream, sizes)).toEqual(expected);
  });

  it('keeps the last id for a reconnect and ignores ids with NUL', () => {
    const p = new SseParser();
    p.push('id: 41\ndata: a\n\nid: 4\0 2\ndata: b\n\n');
    expect(p.lastEventId).toBe('41');
  });
});
