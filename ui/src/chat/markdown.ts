// Markdown of model output: rendered with markdown-it, code highlighted with highlight.js, and
// always sanitised with DOMPurify before it reaches the DOM. While a message streams, an unfinished
// code fence is closed so that it renders as a code block already (no jump when it completes).
import MarkdownIt from 'markdown-it';
import DOMPurify from 'dompurify';
import hljs from 'highlight.js/lib/common';
import { closeOpenFence } from './fence';

const md = new MarkdownIt({
  html: false,
  linkify: true,
  breaks: false,
  highlight(code: string, lang: string): string {
    const label = escapeHtml(lang || 'text');
    let body = escapeHtml(code);
    if (lang && hljs.getLanguage(lang)) {
      try {
        body = hljs.highlight(code, { language: lang, ignoreIllegals: true }).value;
      } catch {
        /* the plain text stays */
      }
    }
    return (
      `<pre class="code-block"><div class="code-head"><span class="code-lang">${label}</span>` +
      `<button type="button" class="code-copy" data-copy="1">Copy</button></div>` +
      `<code class="hljs">${body}</code></pre>`
    );
  },
});

export function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) =>
    c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : c === '"' ? '&quot;' : '&#39;',
  );
}

/** Sanitised HTML of a markdown text. */
export function renderMarkdown(text: string, streaming = false): string {
  const source = streaming ? closeOpenFence(text) : text;
  const html = md.render(source);
  return DOMPurify.sanitize(html, {
    ADD_ATTR: ['data-copy', 'target'],
    FORBID_TAGS: ['style', 'form', 'input', 'iframe'],
  });
}

// Links open outside the app (the desktop shell hands them to the browser).
DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});
