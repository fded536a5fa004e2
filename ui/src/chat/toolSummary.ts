// Helpers of the message actions: the text a message copies (leaked tool-call markup removed, as
// the core strips it), whether a message offers the summary of its tool calls, and the clipboard.
import type { ChatMessage } from './types';

const SECTION_BEGIN = '<|tool_calls_section_begin|>';
const SECTION_END = '<|tool_calls_section_end|>';
const CALL_BEGIN = '<|tool_call_begin|>';
const CALL_END = '<|tool_call_end|>';
const ARG_BEGIN = '<|tool_call_argument_begin|>';

/** Removes every span from `begin` to the next `end` (or to the end of the text), ignoring case. */
function removeSpans(s: string, begin: string, end: string): string {
  const lower = s.toLowerCase();
  let out = '';
  let pos = 0;
  for (;;) {
    const b = lower.indexOf(begin, pos);
    if (b < 0) return out + s.slice(pos);
    out += s.slice(pos, b);
    const e = lower.indexOf(end, b + begin.length);
    if (e < 0) return out;
    pos = e + end.length;
  }
}

function removeAll(s: string, marker: string): string {
  const lower = s.toLowerCase();
  let out = '';
  let pos = 0;
  for (let b = lower.indexOf(marker); b >= 0; b = lower.indexOf(marker, pos)) {
    out += s.slice(pos, b);
    pos = b + marker.length;
  }
  return out + s.slice(pos);
}

/** The text without tool-call markup that a model leaked into its answer. */
export function stripLeakedToolCallMarkup(text: string): string {
  if (!text) return '';
  let s = text;
  if (['&amp;', '&lt;', '&gt;', '&quot;', '&#'].some((e) => s.includes(e))) {
    s = s.split('&amp;').join('&').split('&lt;').join('<').split('&gt;').join('>');
    s = s.split('&quot;').join('"').split('&#39;').join("'").split('&#x27;').join("'");
  }
  if (!s.includes('<|tool_')) return s;
  s = removeSpans(s, SECTION_BEGIN, SECTION_END);
  s = removeSpans(s, CALL_BEGIN, CALL_END);
  for (const m of [SECTION_BEGIN, SECTION_END, CALL_BEGIN, CALL_END, ARG_BEGIN]) s = removeAll(s, m);
  return s.replace(/\n{3,}/g, '\n\n');
}

/** A finished assistant message whose tool calls have all ended offers their summary. */
export function offersToolSummary(m: ChatMessage): boolean {
  const calls = m.toolCalls ?? [];
  return m.role === 'assistant' && !m.isStreaming && calls.length > 0 && calls.every((c) => c.status === 'completed' || c.status === 'error');
}

/** Writes text to the clipboard: the asynchronous clipboard where the page may use it, else a copy
 *  command on a hidden text box (inside the click that asked for it). */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    /* fall through */
  }
  const box = document.createElement('textarea');
  box.value = text;
  box.setAttribute('readonly', '');
  box.style.position = 'fixed';
  box.style.opacity = '0';
  document.body.appendChild(box);
  box.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  box.remove();
  return ok;
}
