import { describe, expect, it } from 'vitest';
import { offersToolSummary, stripLeakedToolCallMarkup } from './toolSummary';
import type { ChatMessage } from './types';

describe('stripLeakedToolCallMarkup', () => {
  it.each([
    ['', ''],
    ['plain **text**', 'plain **text**'],
    ['Done.<|tool_calls_section_begin|><|tool_call_begin|>functions.x:0<|tool_call_argument_begin|>{}<|tool_call_end|><|tool_calls_section_end|>', 'Done.'],
    ['A\n\n<|TOOL_CALL_BEGIN|>x<|tool_call_end|>\n\n\nB', 'A\n\nB'],
    ['cut <|tool_call_begin|>never closed', 'cut '],
    ['stray <|tool_call_argument_begin|>marker', 'stray marker'],
    ['a &lt;b&gt; &amp; &quot;c&quot; &#39;d&#x27;', 'a <b> & "c" \'d\''],
  ])('%j', (input, want) => {
    expect(stripLeakedToolCallMarkup(input)).toBe(want);
  });
});

describe('offersToolSummary', () => {
  const msg = (statuses: string[], extra: Partial<ChatMessage> = {}): ChatMessage => ({
    id: 'm',
    role: 'assistant',
    content: '',
    timestamp: '',
    toolCalls: statuses.map((status, i) => ({ id: `c${i}`, name: 'exec', arguments: {}, status: status as 'completed' })),
    ...extra,
  });
  it('needs finished calls on a finished answer', () => {
    expect(offersToolSummary(msg(['completed', 'error']))).toBe(true);
    expect(offersToolSummary(msg(['completed', 'running']))).toBe(false);
    expect(offersToolSummary(msg([]))).toBe(false);
    expect(offersToolSummary(msg(['completed'], { isStreaming: true }))).toBe(false);
    expect(offersToolSummary(msg(['completed'], { role: 'user' }))).toBe(false);
  });
});
