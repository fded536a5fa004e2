// Helpers of the page tests: the scripted model service, `veltra serve` in a home of its own,
// headless Chromium (Debian's), bridge calls with the page's token, and reads of the database.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../npm/package.json', import.meta.url));
const { chromium } = require('playwright-core');

export const BIN = process.env.VELTRA_BIN ?? new URL('../../build/veltra', import.meta.url).pathname;
const FAKE = new URL('../fakes/fake_model_service.py', import.meta.url).pathname;
export const SHOTS = process.env.VELTRA_SCREENSHOTS;
export const WAIT = { timeout: 30000 };

export function startFake() {
  const child = spawn('python3', [FAKE, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /(http:\/\/127\.0\.0\.1:\d+\S*)\n/.exec(out);
      if (m) resolve({ child, base: m[1], root: new URL(m[1]).origin });
    });
    child.on('exit', (code) => reject(new Error(`fake model service exited with ${code}`)));
  });
}

export const chunk = (delta, extra = {}) => ({
  id: 'gen-1700000000-FakeGenerationId01',
  provider: 'Anthropic',
  model: 'anthropic/claude-sonnet-4',
  object: 'chat.completion.chunk',
  created: 1700000000,
  choices: [{ index: 0, delta, finish_reason: extra.finish ?? null }],
  ...(extra.usage ? { usage: extra.usage } : {}),
});
export const text = (t) => chunk({ role: 'assistant', content: t });
export const reasoning = (t) => chunk({ role: 'assistant', content: '', reasoning: t });
export const call = (id, name, args) =>
  chunk({ role: 'assistant', content: null, tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: args } }] });
export const finish = (reason) => chunk({ role: 'assistant', content: '' }, {
  finish: reason,
  usage: { prompt_tokens: 100, completion_tokens: 20, total_tokens: 120, cost: 0.001, is_byok: false },
});
export const answer = (...parts) => ({ parts: [...parts, finish('stop'), 'DONE'] });
export const calls = (id, name, args, ...before) => ({ parts: [...before, call(id, name, JSON.stringify(args)), finish('tool_calls'), 'DONE'] });

/** Scripted replies for the next requests to `endpoint` ("chat/completions", "models", ...). */
export async function enqueueFor(fake, endpoint, ...replies) {
  const res = await fetch(`${fake.root}/__control/enqueue`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ endpoint, replies }),
  });
  assert.equal(res.status, 200);
}
export const enqueue = (fake, ...replies) => enqueueFor(fake, 'chat/completions', ...replies);
export async function chatRequests(fake) {
  const res = await fetch(`${fake.root}/__control/requests?endpoint=chat/completions`);
  return (await res.json()).filter((b) => b && b.stream !== false);
}

/** `veltra serve` on `home`; `key` false starts it without an OpenRouter key. Without a display
 *  (the page uses its own file input, never a desktop dialog) and without a credential store. */
export function startServe(home, fake, { key = true } = {}) {
  const env = { ...process.env, VELTRA_HOME: home, VELTRA_API_BASE: fake.base, NO_COLOR: '1' };
  if (key) env.OPENROUTER_API_KEY = 'sk-or-test-key';
  else delete env.OPENROUTER_API_KEY;
  // Nor the user's own session bus: a key saved from the page must not reach their keyring.
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  for (const k of Object.keys(env)) if (k.startsWith('VELTRA_') && !['VELTRA_HOME', 'VELTRA_API_BASE'].includes(k)) delete env[k];
  const child = spawn(BIN, ['serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no address printed: ${out} ${err}`)), 60000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /Veltra is at (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]{64})\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: `${m[1]}/#token=${m[2]}`, origin: m[1], token: m[2], stderr: () => err });
      }
    });
    child.on('exit', (code) => reject(new Error(`veltra serve exited with ${code}: ${err}`)));
  });
}

export function stopServe(s) {
  return new Promise((resolve) => {
    if (s.child.exitCode !== null) return resolve(s.child.exitCode);
    s.child.once('exit', (code) => resolve(code));
    s.child.kill('SIGTERM');
  });
}

/** A bridge command as the main page calls it. */
export async function invoke(serve, name, args = {}) {
  const res = await fetch(`${serve.origin}/api/invoke/${name}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${serve.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const body = await res.json();
  if (res.status !== 200) throw new Error(`${name}: ${res.status} ${JSON.stringify(body)}`);
  return body;
}

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'veltra-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 820 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return { browser, cleanup: () => rmSync(profile, { recursive: true, force: true }) };
}

export async function openPage(browser, url, scheme = 'light') {
  const page = await browser.newPage();
  await page.emulateMedia({ colorScheme: scheme });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(url);
  await page.locator('.conn-text', { hasText: /^connected$/ }).waitFor(WAIT);
  return { page, problems };
}

/** Rows of a query on the database, as objects (sqlite3's JSON mode). */
export function sql(home, query) {
  const out = execFileSync('sqlite3', ['-json', join(home, 'veltra.db'), query]).toString().trim();
  return out ? JSON.parse(out) : [];
}

export function storedMessages(home, id) {
  const rows = sql(home, `SELECT messages FROM conversations WHERE id = '${id.replace(/'/g, '')}'`);
  if (!rows.length) return [];
  const list = JSON.parse(rows[0].messages || '[]');
  return Array.isArray(list) ? list : list.messages ?? [];
}

export async function eventually(fn, what, timeout = 30000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
