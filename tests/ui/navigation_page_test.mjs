// The main page's ways around, end to end (headless Chromium on a real `veltra serve` with the
// scripted model service): the welcome screen and its favourite prompts, the header's model
// switcher (opened with its shortcut, searched by initials, a choice used by the next request,
// favourites), the command palette (filtering and switching conversation) and the message rail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { answer, chatRequests, enqueue, enqueueFor, eventually, launch, openPage, SHOTS, startFake, startServe, stopServe, text, WAIT } from './page_support.mjs';
const shot = (page, name) => (SHOTS ? page.screenshot({ path: join(SHOTS, name) }) : Promise.resolve());

async function send(page, message) {
  const box = page.locator('.composer-input');
  await box.fill(message);
  await box.press('Enter');
}

test('the main page is found around', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'veltra-nav-page-'));
  const fake = await startFake();
  let serve = await startServe(home, fake);
  const { browser, cleanup } = await launch();
  t.after(async () => {
    await browser.close();
    await stopServe(serve);
    fake.child.kill('SIGTERM');
    cleanup();
    rmSync(home, { recursive: true, force: true });
  });
  let { page, problems } = await openPage(browser, serve.url);
  const step = (name, fn) =>
    t.test(name, async () => {
      try {
        await fn();
      } catch (e) {
        if (SHOTS) await page.screenshot({ path: join(SHOTS, `failed-${name.replace(/\W+/g, '-')}.png`) }).catch(() => undefined);
        throw e;
      }
    });

  await step('the welcome screen sends a favourite prompt at once', async () => {
    const welcome = page.locator('.welcome');
    await welcome.locator('h1', { hasText: 'Welcome to Veltra' }).waitFor(WAIT);
    await welcome.getByText('Your autonomous AI assistant with full desktop control').waitFor(WAIT);
    assert.deepEqual(await welcome.locator('.card-title').allTextContents(), ['File Management', 'System Control', 'Screen Automation', 'Web Tasks']);
    assert.deepEqual(await welcome.locator('.prompt-btn').allTextContents(), [
      'Open my Documents folder',
      'Take a screenshot',
      'Search for Python files',
      'What apps are running?',
    ]);
    assert.equal(await welcome.locator('.no-key-btn').count(), 0, 'a key is set');
    await shot(page, 'welcome-light.png');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shot(page, 'welcome-dark.png');
    await page.emulateMedia({ colorScheme: 'light' });
    await enqueue(fake, answer(text('Here is what the screen shows.')));
    await welcome.getByRole('button', { name: 'Take a screenshot' }).click();
    await page.locator('.md', { hasText: 'Here is what the screen shows.' }).waitFor(WAIT);
    const reqs = await chatRequests(fake);
    const user = reqs[reqs.length - 1].messages.filter((m) => m.role === 'user').pop();
    assert.match(JSON.stringify(user.content), /Take a screenshot/);
    await page.locator('.chat-title', { hasText: 'Take a screenshot' }).waitFor(WAIT);
  });

  await step('the model switcher opens with its shortcut, finds by initials and sets the next request\'s model', async () => {
    await page.getByRole('button', { name: 'New Chat' }).click();
    await page.locator('.welcome').waitFor(WAIT);
    await page.locator('.switcher-btn', { hasText: 'Claude Sonnet 4' }).waitFor(WAIT);
    await page.keyboard.press('Control+m');
    const search = page.getByPlaceholder('Search models...');
    await search.waitFor(WAIT);
    await eventually(() => page.evaluate(() => document.activeElement?.classList.contains('picker-search')), 'the search field focused');
    // The catalogue fetched from the model service replaces the built-in list.
    await page.locator('.picker-row[data-model-id="x-ai/grok-4"]').waitFor(WAIT);
    await page.locator('.picker-heading', { hasText: 'Task Models' }).waitFor(WAIT);
    await search.fill('cs4');
    await eventually(async () => {
      const ids = await page.locator('.picker-row').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-model-id')));
      return ids.length === 1 && ids[0] === 'anthropic/claude-sonnet-4';
    }, 'only Claude Sonnet 4 for cs4');
    // The active model is marked.
    await page.locator('.picker-row.active[data-model-id="anthropic/claude-sonnet-4"] .picker-check').waitFor(WAIT);
    await search.fill('qqqqzz');
    await page.getByText('No models found').waitFor(WAIT);
    await page.getByText('Try abbreviations like "gpt4", "cs4", "sonnet"').waitFor(WAIT);
    await search.fill('g4m');
    await page.locator('.picker-row[data-model-id="openai/gpt-4o-mini"]').waitFor(WAIT);
    await shot(page, 'switcher-light.png');
    await search.press('Enter');
    await page.locator('.switcher-pop').waitFor({ state: 'detached', ...WAIT });
    await page.locator('.switcher-btn', { hasText: 'GPT-4o-mini' }).waitFor(WAIT);
    await enqueue(fake, answer(text('Answered by the small model.')));
    await send(page, 'Which model are you?');
    await page.locator('.md', { hasText: 'Answered by the small model.' }).waitFor(WAIT);
    const reqs = await chatRequests(fake);
    assert.equal(reqs[reqs.length - 1].model, 'openai/gpt-4o-mini');
  });

  await step('favourites are starred in the picker and kept', async () => {
    await page.locator('.switcher-btn').click();
    const row = page.locator('.picker-row[data-model-id="x-ai/grok-4"]');
    await row.locator('.picker-star').click();
    const fav = page.locator('.picker-section[aria-label="Favorites"] .picker-row[data-model-id="x-ai/grok-4"]');
    await fav.locator('.picker-badge', { hasText: 'Uncategorized' }).waitFor(WAIT);
    await page.emulateMedia({ colorScheme: 'dark' });
    await shot(page, 'switcher-dark.png');
    await page.emulateMedia({ colorScheme: 'light' });
    // The catalogue carries release dates: the recent order can be chosen (and is stored).
    await page.getByRole('button', { name: 'Recent' }).click();
    await page.locator('.picker-heading', { hasText: 'Recent Releases' }).waitFor(WAIT);
    await page.keyboard.press('Escape');
    await page.locator('.switcher-pop').waitFor({ state: 'detached', ...WAIT });
    // Read back from the core in a new page (the access key is not kept across a reload).
    await page.close();
    ({ page, problems } = await openPage(browser, serve.url));
    await page.keyboard.press('Control+m');
    await page.locator('.picker-section[aria-label="Favorites"] .picker-row[data-model-id="x-ai/grok-4"]').waitFor(WAIT);
    await page.locator('.picker-heading', { hasText: 'Recent Releases' }).waitFor(WAIT);
    await page.getByRole('button', { name: 'Current' }).click();
    await page.locator('.picker-heading', { hasText: 'OpenAI' }).waitFor(WAIT);
    await page.keyboard.press('Control+m');
    await page.locator('.switcher-pop').waitFor({ state: 'detached', ...WAIT });
  });

  await step('the command palette filters and switches conversation', async () => {
    await page.keyboard.press('Control+k');
    const palette = page.getByRole('dialog', { name: 'Command palette' });
    await palette.waitFor(WAIT);
    const labels = () => palette.locator('.palette-label').allTextContents();
    const all = await eventually(async () => {
      const l = await labels();
      return l.includes('Take a screenshot') && l;
    }, 'the recent conversations listed');
    assert.equal(all[0], 'New Conversation');
    assert.deepEqual(all.slice(-2), ['Focus Input', 'Scroll to Bottom']);
    await palette.locator('.palette-heading', { hasText: 'Tools & Models' }).waitFor(WAIT);
    await shot(page, 'palette-light.png');
    await page.keyboard.type('nc');
    await eventually(async () => (await labels())[0] === 'New Conversation', '"New Conversation" first for nc');
    await palette.locator('.palette-input').fill('zzqqxx');
    await palette.getByText('No matching commands').waitFor(WAIT);
    await palette.locator('.palette-input').fill('tkscrn');
    await eventually(async () => (await labels())[0] === 'Take a screenshot', 'the conversation found');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shot(page, 'palette-dark.png');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.keyboard.press('Enter');
    await palette.waitFor({ state: 'detached', ...WAIT });
    await page.locator('.chat-title', { hasText: 'Take a screenshot' }).waitFor(WAIT);
    await page.locator('.md', { hasText: 'Here is what the screen shows.' }).waitFor(WAIT);
    // Escape closes; arrows wrap.
    await page.keyboard.press('Control+k');
    await palette.waitFor(WAIT);
    await page.keyboard.press('ArrowUp');
    assert.equal(await palette.locator('.palette-item.selected .palette-label').textContent(), 'Scroll to Bottom');
    await page.keyboard.press('Escape');
    await palette.waitFor({ state: 'detached', ...WAIT });
  });

  await step('the message rail moves through a long conversation', async () => {
    await page.getByRole('button', { name: 'New Chat' }).click();
    await page.locator('.welcome').waitFor(WAIT);
    const long = Array.from({ length: 60 }, (_, i) => `Line ${i + 1} of a long answer.`).join('\n\n');
    await enqueue(fake, answer(text(long)), answer(text('A short second answer.')));
    await send(page, 'Tell me a lot');
    await page.locator('.md', { hasText: 'Line 60 of a long answer.' }).waitFor(WAIT);
    await send(page, 'And a little more');
    await page.locator('.md', { hasText: 'A short second answer.' }).waitFor(WAIT);
    const rail = page.getByRole('navigation', { name: 'Message navigation' });
    await rail.getByRole('button', { name: 'End' }).waitFor(WAIT);
    const top = () => page.evaluate(() => document.querySelector('.messages[role="log"]').scrollTop);
    const atBottom = () =>
      page.evaluate(() => {
        const el = document.querySelector('.messages[role="log"]');
        return el.scrollHeight - el.scrollTop - el.clientHeight < 4;
      });
    await eventually(atBottom, 'the list at the bottom after the new messages');
    await rail.getByRole('button', { name: 'First user message' }).click();
    await eventually(async () => (await top()) < 60, 'the first message on screen');
    await shot(page, 'rail-light.png');
    await rail.getByRole('button', { name: 'Last assistant message' }).click();
    await eventually(async () => (await top()) > 200, 'the last answer on screen');
    await rail.getByRole('button', { name: 'First assistant message' }).click();
    await eventually(async () => (await top()) < 200, 'the first answer on screen');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shot(page, 'rail-dark.png');
    await rail.getByRole('button', { name: 'End' }).click();
    await eventually(atBottom, 'the bottom after End');
    assert.deepEqual(problems, []);
  });

  await step('without a key the welcome screen opens the settings, where a key is checked and put to use', async () => {
    await page.close();
    assert.equal(await stopServe(serve), 0);
    const bare = mkdtempSync(join(tmpdir(), 'veltra-nav-nokey-'));
    t.after(() => rmSync(bare, { recursive: true, force: true }));
    serve = await startServe(bare, fake, { key: false });
    ({ page, problems } = await openPage(browser, serve.url));
    const button = page.getByRole('button', { name: 'No API key set. Click here to add your OpenRouter API key in Settings.' });
    await button.waitFor(WAIT);
    for (const b of await page.locator('.prompt-btn').all()) assert.equal(await b.isDisabled(), true);
    await shot(page, 'welcome-nokey-light.png');
    await button.click();
    const panel = page.getByRole('dialog', { name: 'Settings' });
    await panel.getByText('No key set.').waitFor(WAIT);
    const input = panel.getByLabel('OpenRouter API Key');
    assert.equal(await input.evaluate((el) => el === document.activeElement), true, 'the key field has the focus');
    // A key the service refuses is said to be refused.
    await enqueueFor(fake, 'models', { status: 401, parts: [] });
    await input.fill('sk-or-v1-refused-0000');
    await input.press('Enter');
    await panel.locator('.settings-check', { hasText: 'OpenRouter refused it' }).waitFor(WAIT);
    // A good one is taken at once. Without a credential store here it is kept for this run only,
    // and the panel says so.
    await input.fill('sk-or-v1-accepted-4321');
    await panel.getByRole('button', { name: 'Save' }).click();
    await panel.locator('.settings-check', { hasText: 'It works with OpenRouter.' }).waitFor(WAIT);
    await panel.locator('.settings-current code', { hasText: '4321' }).waitFor(WAIT);
    assert.equal(await input.inputValue(), '', 'the typed key leaves the field');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shot(page, 'settings-dark.png');
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached', ...WAIT });
    await button.waitFor({ state: 'detached', ...WAIT });
    for (const b of await page.locator('.prompt-btn').all()) assert.equal(await b.isDisabled(), false);
    // The settings shortcut opens and closes the panel.
    await page.keyboard.press('Control+Comma');
    await panel.waitFor(WAIT);
    await page.keyboard.press('Control+Comma');
    await panel.waitFor({ state: 'detached', ...WAIT });
    assert.deepEqual(problems, []);
  });
});
