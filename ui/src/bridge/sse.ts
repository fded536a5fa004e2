// Incremental reader of a server-sent-events stream: bytes in, whole events out, however the
// stream is split into chunks (lines cut mid-way, "\r\n" split across chunks, multi-byte
// characters split across chunks).

export interface StreamEvent {
  id?: string;
  event: string;
  data: string;
}

export class SseParser {
  private decoder = new TextDecoder('utf-8');
  private buffer = '';
  private pendingCR = false;
  private data: string[] = [];
  private eventName = '';
  private eventId: string | undefined;
  /** The id of the last event seen, for Last-Event-ID on a reconnect. */
  lastEventId: string | undefined;

  /** Feeds a chunk; returns the events it completed. */
  push(chunk: Uint8Array | string): StreamEvent[] {
    const text = typeof chunk === 'string' ? chunk : this.decoder.decode(chunk, { stream: true });
    return this.feed(text);
  }

  /** Ends the stream: an event without its closing blank line is dropped, as the standard says. */
  end(): StreamEvent[] {
    const out = this.feed(this.decoder.decode());
    this.buffer = '';
    this.data = [];
    this.eventName = '';
    this.eventId = undefined;
    return out;
  }

  private feed(text: string): StreamEvent[] {
    const out: StreamEvent[] = [];
    let start = 0;
    if (this.pendingCR && text.startsWith('\n')) start = 1;
    this.pendingCR = false;
    for (let i = start; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c !== 10 && c !== 13) continue;
      const line = this.buffer + text.slice(start, i);
      this.buffer = '';
      if (c === 13) {
        if (i + 1 < text.length) {
          if (text.charCodeAt(i + 1) === 10) i++;
        } else {
          this.pendingCR = true;
        }
      }
      start = i + 1;
      const ev = this.line(line);
      if (ev) out.push(ev);
    }
    this.buffer += text.slice(start);
    return out;
  }

  private line(line: string): StreamEvent | undefined {
    if (line === '') {
      if (this.data.length === 0) {
        this.eventName = '';
        return undefined;
      }
      const ev: StreamEvent = { event: this.eventName || 'message', data: this.data.join('\n') };
      if (this.eventId !== undefined) ev.id = this.eventId;
      this.data = [];
      this.eventName = '';
      return ev;
    }
    if (line.startsWith(':')) return undefined;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'data') this.data.push(value);
    else if (field === 'event') this.eventName = value;
    else if (field === 'id' && !value.includes('\0')) {
      this.eventId = value;
      this.lastEventId = value;
    }
    return undefined;
  }
}
