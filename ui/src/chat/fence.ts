// Streaming markdown helpers that need no DOM.

/** Closes a code fence left open by a text that is still growing. */
export function closeOpenFence(text: string): string {
  let open: string | undefined;
  for (const line of text.split('\n')) {
    const m = /^\s{0,3}(`{3,}|~{3,})/.exec(line);
    if (!m) continue;
    if (!open) open = m[1];
    else if (m[1][0] === open[0] && m[1].length >= open.length) open = undefined;
  }
  return open ? `${text}${text.endsWith('\n') ? '' : '\n'}${open}` : text;
}
