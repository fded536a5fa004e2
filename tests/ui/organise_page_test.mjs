// Organising chats and acting on messages from the page, end to end: headless Chromium on a real
// `veltra serve` whose model service is the scripted fake. Selection mode (a Shift range deleted,
// checked in the database), the row's context menu kept inside the window, a folder's settings
// kept after a restart, and the message actions: edit and regenerate (what the model service
// receives, what the database keeps), copy, delete and the tool summary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  SHOTS, WAIT, answer, calls, chatRequests, enqueue, eventually, invoke, launch, openPage, sql, startFake,
  startServe, stopServe, storedMessages, text,
} from './page_support.mjs';

async function send(page, message) {
  const box = page.locator('.composer-input');
  await box.fill(message);
  await box.press('Enter');
}

/** Light and dark screenshots of what is on screen now. */
async function shots(page, name) {
  if (!SHOTS) return;
  await page.screenshot({ path: join(SHOTS, `${name}-light.png`) });
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.screenshot({ path: join(SHOTS, `${name}-dark.png`) });
  await page.emulateMedia({ colorScheme: 'light' });
}

const row = (page, title) => page.locator('.conv-row', { has: page.locator('.conv-title', { hasText: new RegExp(`^✓?(📌)?${title}$`) }) });
const shownTitles = (page) => page.locator('.uncategorized .conv-row').evaluateAll((rows) => rows.map((r) => r.querySelector('.conv-title').textContent.replace(/^✓/, '')));
const titles = (home) => sql(home, 'SELECT title FROM conversations ORDER BY title').map((r) => r.title);

test('chats are organised and messages acted on from the page', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'veltra-organise-page-'));
  const fake = await startFake();
  let serve = await startServe(home, fake);
  const { browser, cleanup } = await launch();
  await browser.grantPermissions(['clipboard-read', 'clipboard-write']);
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

  // Chats kept by the first step, for the next ones.
  let keep = [];
  await step('selection mode: a Shift range is deleted after the question', async () => {
    for (const title of ['Alpha', 'Bravo', 'Charlie', 'Delta', 'Echo']) {
      const { id } = await invoke(serve, 'conversation_create', { folderId: null });
      await invoke(serve, 'conversation_rename', { id, title });
    }
    await row(page, 'Alpha').waitFor(WAIT);
    await eventually(() => titles(home).length === 5, 'five stored chats');
    const order = await shownTitles(page);
    assert.equal(order.length, 5);
    keep = [order[0], order[4]];
    await page.getByRole('button', { name: 'Select', exact: true }).click();
    await row(page, order[3]).locator('.conv-main').click();
    await row(page, order[1]).locator('.conv-main').click({ modifiers: ['Shift'] });
    await page.locator('.selection-count', { hasText: '3 selected' }).waitFor(WAIT);
    assert.equal(await page.locator('.conv-row.selected').count(), 3);
    assert.equal(await row(page, order[2]).locator('.check.on').count(), 1, 'the row between is selected');
    await shots(page, 'sidebar-selection');
    // "Select visible", "Clear", then the range again and its deletion.
    await page.getByRole('button', { name: 'Select visible' }).click();
    await page.locator('.selection-count', { hasText: '5 selected' }).waitFor(WAIT);
    await page.getByRole('button', { name: 'Clear' }).click();
    await page.locator('.selection-count', { hasText: '0 selected' }).waitFor(WAIT);
    await row(page, order[1]).locator('.conv-main').click();
    await row(page, order[3]).locator('.conv-main').click({ modifiers: ['Shift'] });
    await page.getByRole('button', { name: 'Delete selected' }).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.getByRole('heading', { name: 'Delete 3 chats?' }).waitFor(WAIT);
    await dialog.getByText('This action cannot be undone. All messages in the selected chats will be permanently removed.').waitFor(WAIT);
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await row(page, order[2]).waitFor({ state: 'detached', timeout: 30000 });
    await eventually(() => JSON.stringify(titles(home)) === JSON.stringify([...keep].sort()), 'the two chats left in the database');
    // Deleting left selection mode.
    await page.getByRole('button', { name: 'Select', exact: true }).waitFor(WAIT);
    assert.equal(await page.locator('.selection-count').count(), 0);
  });

  await step('the row context menu stays 12 px inside the window and closes on a click elsewhere', async () => {
    const target = row(page, keep[0]);
    // Opened at the bottom right corner of the window.
    await target.evaluate((el) => el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 1278, clientY: 818 })));
    const menu = page.getByRole('menu', { name: `Actions for ${keep[0]}` });
    await menu.waitFor(WAIT);
    assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), ['Rename', 'Pin to top', 'Move to folder›', 'Delete']);
    const box = await menu.boundingBox();
    assert.ok(box.x >= 12 && box.y >= 12, JSON.stringify(box));
    assert.ok(box.x + box.width <= 1280 - 12 && box.y + box.height <= 820 - 12, JSON.stringify(box));
    await menu.getByRole('menuitem', { name: /Move to folder/ }).hover();
    await page.getByRole('menu', { name: 'Move to folder' }).getByText('No folders yet').waitFor(WAIT);
    await page.locator('.chat').click({ position: { x: 400, y: 300 } });
    await menu.waitFor({ state: 'detached', timeout: 30000 });
    // Pin from the menu: "Unpin" next time.
    await target.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Pin to top' }).click();
    await page.locator('.pinned .conv-title', { hasText: keep[0] }).waitFor(WAIT);
    await row(page, keep[0]).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Unpin' }).waitFor(WAIT);
    await shots(page, 'context-menu');
    await page.keyboard.press('Escape');
  });

  await step("a folder's settings are kept after a restart", async () => {
    await page.getByRole('button', { name: 'New Folder' }).click();
    await page.getByLabel('Folder name').fill('Work');
    await page.getByLabel('Folder name').press('Enter');
    const folder = page.locator('.folder', { has: page.locator('.folder-name', { hasText: 'Work' }) });
    await folder.waitFor(WAIT);
    await folder.locator('.folder-summary', { hasText: 'No chats yet' }).waitFor(WAIT);
    await folder.getByRole('button', { name: 'Folder settings' }).click();
    const panel = page.getByRole('dialog', { name: 'Folder settings for Work' });
    await panel.waitFor(WAIT);
    await panel.getByLabel('Icon').fill('🚀x');
    assert.equal(await panel.getByLabel('Icon').inputValue(), '🚀', 'an icon keeps at most 2 characters');
    await panel.getByLabel('Color').selectOption('purple');
    const modelOption = panel.getByLabel('Default Model').locator('option').nth(1);
    const modelId = await modelOption.getAttribute('value');
    const modelName = await modelOption.textContent();
    await panel.getByLabel('Default Model').selectOption(modelId);
    await panel.getByText('New chats in this folder will use this model').waitFor(WAIT);
    await panel.getByLabel('Description').fill('Quarterly numbers');
    await panel.getByLabel('Name').fill('Work stuff');
    await panel.getByRole('button', { name: 'Rename' }).click();
    await page.locator('.folder-name', { hasText: 'Work stuff' }).waitFor(WAIT);
    const renamed = page.locator('.folder', { has: page.locator('.folder-name', { hasText: 'Work stuff' }) });
    await renamed.locator('.folder-summary', { hasText: `Model: ${modelName}` }).waitFor(WAIT);
    await shots(page, 'folder-settings');
    // Closed by a click elsewhere, keeping the description typed last.
    await page.locator('.chat').click({ position: { x: 400, y: 300 } });
    await panel.waitFor({ state: 'detached', timeout: 30000 });
    await eventually(() => sql(home, "SELECT description FROM chat_folders WHERE name = 'Work stuff'")[0]?.description === 'Quarterly numbers', 'the stored description');
    // A chat moved in through the submenu: the summary counts it and names the model.
    await row(page, keep[1]).click({ button: 'right' });
    await page.getByRole('menuitem', { name: /Move to folder/ }).hover();
    await page.getByRole('menu', { name: 'Move to folder' }).getByRole('menuitem', { name: 'Work stuff' }).click();
    const summary = renamed.locator('.folder-summary');
    await eventually(async () => /^1 chat · .+ · (.+)$/.exec(await summary.textContent())?.[1] === modelName, 'the summary with the chat and the model');

    await page.close();
    assert.deepEqual(problems, []);
    assert.equal(await stopServe(serve), 0);
    serve = await startServe(home, fake);
    ({ page, problems } = await openPage(browser, serve.url));
    const again = page.locator('.folder', { has: page.locator('.folder-name', { hasText: 'Work stuff' }) });
    await again.waitFor(WAIT);
    assert.match(await again.getAttribute('class'), /folder-purple/);
    assert.equal(await again.locator('.folder-icon').first().textContent(), '🚀');
    await again.locator('.folder-summary', { hasText: `1 chat · ` }).waitFor(WAIT);
    await again.getByRole('button', { name: 'Folder settings' }).click();
    const reopened = page.getByRole('dialog', { name: 'Folder settings for Work stuff' });
    assert.equal(await reopened.getByLabel('Default Model').inputValue(), modelId);
    assert.equal(await reopened.getByLabel('Description').inputValue(), 'Quarterly numbers');
    assert.equal(await reopened.getByLabel('Icon').inputValue(), '🚀');
    await page.keyboard.press('Escape');
    await reopened.waitFor({ state: 'detached', timeout: 30000 });
  });

  await step('edit and regenerate send again through the session; copy, delete, tool summary', async () => {
    await page.getByRole('button', { name: 'New Chat', exact: true }).click();
    await page.locator('.welcome h1', { hasText: 'Welcome to Veltra' }).waitFor(WAIT);
    await enqueue(fake, answer(text('First answer.')), answer(text('Second answer.')));
    await send(page, 'Original question');
    await page.locator('.md', { hasText: 'First answer.' }).waitFor(WAIT);
    await page.getByRole('button', { name: 'Send' }).waitFor(WAIT);
    await send(page, 'Follow up');
    await page.locator('.md', { hasText: 'Second answer.' }).waitFor(WAIT);
    await page.getByRole('button', { name: 'Send' }).waitFor(WAIT);
    const convId = await eventually(() => sql(home, "SELECT id FROM conversations WHERE title = 'Original question'")[0]?.id, 'the stored chat');
    await eventually(() => storedMessages(home, convId).length === 4, 'four stored messages');

    // Edit the first question: it and everything after it go, the new text is sent.
    await enqueue(fake, answer(text('Edited answer.')));
    const first = page.locator('.message-user').first();
    await first.hover();
    await shots(page, 'message-actions');
    await first.getByRole('button', { name: 'Edit' }).click();
    await page.getByLabel('Edit message').fill('  Rephrased question  ');
    await page.getByLabel('Edit message').press('Enter');
    await page.locator('.md', { hasText: 'Edited answer.' }).waitFor(WAIT);
    await page.locator('.md', { hasText: 'Second answer.' }).waitFor({ state: 'detached', timeout: 30000 });
    let reqs = await chatRequests(fake);
    let sent = reqs[reqs.length - 1].messages.filter((m) => m.role !== 'system').map((m) => String(m.content));
    assert.deepEqual(sent, ['Rephrased question'], 'the model sees only the new text');
    await eventually(() => {
      const ms = storedMessages(home, convId);
      return JSON.stringify(ms.map((m) => m.content)) === JSON.stringify(['Rephrased question', 'Edited answer.']) && !ms[1].isStreaming;
    }, 'the edited conversation in the database');

    // Regenerate the answer: its question goes again, the old answer is gone.
    await enqueue(fake, answer(text('Regenerated answer.')));
    const reply = page.locator('.message-assistant').last();
    await reply.hover();
    await reply.getByRole('button', { name: 'Regenerate' }).click();
    await page.locator('.md', { hasText: 'Regenerated answer.' }).waitFor(WAIT);
    await page.locator('.md', { hasText: 'Edited answer.' }).waitFor({ state: 'detached', timeout: 30000 });
    reqs = await chatRequests(fake);
    sent = reqs[reqs.length - 1].messages.filter((m) => m.role !== 'system').map((m) => String(m.content));
    assert.deepEqual(sent, ['Rephrased question']);
    await eventually(() => {
      const ms = storedMessages(home, convId);
      return JSON.stringify(ms.map((m) => m.content)) === JSON.stringify(['Rephrased question', 'Regenerated answer.']) && !ms[1].isStreaming;
    }, 'the regenerated conversation in the database');

    // Copy: the text on the clipboard, "Copied" for two seconds.
    const regenerated = page.locator('.message-assistant').last();
    await regenerated.hover();
    await regenerated.getByRole('button', { name: 'Copy' }).click();
    await regenerated.getByRole('button', { name: '✓ Copied' }).waitFor(WAIT);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Regenerated answer.');
    await regenerated.getByRole('button', { name: 'Copy', exact: true }).waitFor(WAIT);

    // A finished answer with tool calls offers their summary.
    await page.getByRole('button', { name: 'Send' }).waitFor(WAIT);
    await enqueue(fake, calls('call_echo', 'exec', { command: 'echo summary-check' }), answer(text('Ran it.')));
    await send(page, 'Run a command');
    await page.locator('.md', { hasText: 'Ran it.' }).waitFor(WAIT);
    const withTools = page.locator('.message-assistant').last();
    await withTools.hover();
    await withTools.getByRole('button', { name: 'Tool summary' }).click();
    await withTools.locator('.tool-calls-summary', { hasText: 'Ran 1 tool calls successfully.' }).waitFor(WAIT);
    await withTools.locator('.tool-calls-summary li', { hasText: 'Exec' }).waitFor(WAIT);

    // Delete one message.
    await withTools.getByRole('button', { name: 'Delete' }).click();
    await page.locator('.md', { hasText: 'Ran it.' }).waitFor({ state: 'detached', timeout: 30000 });
    await eventually(() => storedMessages(home, convId).length === 3, 'three stored messages');
    assert.deepEqual(problems, []);
  });
});
