// The main page in headless Chromium (Debian's) against a real `veltra serve`: it loads, shows
// "connected" (a command went out and its answer came back over the event stream), shows what a
// command answered, and the token is gone from the address bar.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../npm/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const BIN = process.env.VELTRA_BIN ?? new URL('../../build/veltra', import.meta.url).pathname;
const SHOTS = process.env.VELTRA_SCREENSHOTS; // a folder to keep screenshots in, when set

function startServe(home) {
  const child = spawn(BIN, ['serve'], { env: { ...process.env, VELTRA_HOME: home }, stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no address printed: ${out}`)), 60000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /Veltra is at (http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64})\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1] });
      }
    });
    child.on('exit', (code) => reject(new Error(`veltra serve exited with ${code}: ${out}`)));
  });
}

async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'veltra-chromium-'));
  // A fresh profile folder (playwright passes it as --user-data-dir).
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1200, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return { browser, cleanup: () => rmSync(profile, { recursive: true, force: true }) };
}

test('the page connects through the bridge and forgets its token', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'veltra-page-'));
  const { child, url } = await startServe(home);
  const { browser, cleanup } = await launch();
  t.after(async () => {
    await browser.close();
    child.kill('SIGTERM');
    cleanup();
    rmSync(home, { recursive: true, force: true });
  });
  const token = url.split('#token=')[1];
  for (const scheme of ['light', 'dark']) {
    const page = await browser.newPage();
    await page.emulateMedia({ colorScheme: scheme });
    const problems = [];
    page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
    page.on('pageerror', (e) => problems.push(e.message));
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await page.goto(url);
    await page.locator('.conn-text', { hasText: /^connected$/ }).waitFor({ timeout: 30000 });
    await page.locator('.version', { hasText: /^v\d+\.\d+\.\d+$/ }).waitFor({ timeout: 30000 });
    assert.equal(page.url().includes(token), false, 'the token left the address bar');
    assert.equal(page.url().includes('#'), false);
    for (const r of requests) assert.equal(r.includes(token), false, `token in a request URL: ${r}`);
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(background, scheme === 'dark' ? 'rgb(23, 23, 27)' : 'rgb(255, 255, 255)');
    assert.deepEqual(problems, []);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `page-${scheme}.png`) });
    // A reload has no token any more: the page says what to do instead of failing silently.
    await page.reload();
    await page.getByText('This page needs its access link').waitFor({ timeout: 30000 });
    await page.close();
  }
});
