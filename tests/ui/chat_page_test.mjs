// The main view end to end: headless Chromium (Debian's) on the page of a real `veltra serve`,
// whose model service is the scripted fake (tests/fakes/fake_model_service.py) on loopback.
// Conversations are held from the composer: a streamed answer with reasoning, text, a tool call
// and a summary (its segments checked in the database), stop during a running tool,
// confirmations in two conversations, ask_human answered from the composer, a file and a folder
// attached, switching while one streams, and the conversation found again after a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  answer,
  call,
  calls,
  chatRequests,
  enqueue,
  eventually,
  finish,
  launch,
  openPage,
  reasoning,
  SHOTS,
  startFake,
  startServe,
  stopServe,
  storedMessages,
  text,
  WAIT,
} from './page_support.mjs';

const PNG_1X1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

/** A new conversation, on screen once the welcome screen shows (sending before would go to the
 *  conversation that was on screen). */
async function newChat(page) {
  await page.getByRole('button', { name: 'New Chat' }).click();
  await page.locator('.welcome h1', { hasText: 'Welcome to Veltra' }).waitFor(WAIT);
}

async function send(page, message) {
  const box = page.locator('.composer-input');
  await box.fill(message);
  await box.press('Enter');
}

test('conversations are held from the page', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'veltra-chat-page-'));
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
  // A failing step leaves a screenshot of what the page showed.
  const step = (name, fn) =>
    t.test(name, async () => {
      try {
        await fn();
      } catch (e) {
        if (SHOTS) await page.screenshot({ path: join(SHOTS, `failed-${name.replace(/\W+/g, '-')}.png`) }).catch(() => undefined);
        throw e;
      }
    });
  await step('a streamed answer with reasoning, text, a tool call and a summary', async () => {
    await enqueue(
      fake,
      calls('call_echo', 'exec', { command: 'echo tool-says-hi' }, reasoning('I should run a command.'), text('Let me check.')),
      answer(text('The command printed **tool-says-hi**.\n\n```python\nprint("x")\n```')),
    );
    await send(page, 'Run echo for me');
    const card = page.locator('.tool-card[data-tool-call="call_echo"]');
    await card.locator('.status-completed').waitFor(WAIT);
    await page.locator('.md strong', { hasText: 'tool-says-hi' }).waitFor(WAIT);
    await page.locator('.code-block .code-lang', { hasText: 'python' }).waitFor(WAIT);
    await page.locator('.reasoning summary').first().waitFor(WAIT);
    // In the page: reasoning, the first text, the call, then the summary, in that order.
    const order = await page.evaluate(() =>
      [...document.querySelectorAll('.message-assistant .assistant-body > *')].map((e) => e.className.split(' ')[0]),
    );
    assert.deepEqual(order.slice(0, 4), ['reasoning', 'md', 'tool-card', 'md']);
    // The tool card opens to its output.
    await card.locator('.tool-head').click();
    await card.locator('.tool-output', { hasText: 'tool-says-hi' }).waitFor(WAIT);
    // The model got the tool's output.
    const reqs = await chatRequests(fake);
    const last = reqs[reqs.length - 1];
    assert.ok(last.messages.some((m) => m.role === 'tool' && String(m.content).includes('tool-says-hi')));
    // Stored after the write-back with its segments and positions.
    const id = await page.evaluate(() => document.querySelector('.message-assistant')?.getAttribute('data-message-id'));
    assert.ok(id);
    const convId = await eventually(async () => {
      const out = execFileSync('sqlite3', [join(home, 'veltra.db'), 'SELECT id FROM conversations ORDER BY updated_at DESC LIMIT 1']).toString().trim();
      return out || undefined;
    }, 'the stored conversation');
    const stored = await eventually(() => {
      const ms = storedMessages(home, convId);
      const a = ms.find((m) => m.id === id);
      return a && a.isStreaming === false && a.contentSegments?.length === 2 ? a : undefined;
    }, 'the finished message in the database');
    assert.deepEqual(stored.reasoningSegments.map((s) => [s.id, s.position]), [['reasoning-0', 0]]);
    assert.deepEqual(stored.contentSegments.map((s) => [s.id, s.position, s.placement]), [
      ['content-0', 1, 'before'],
      ['content-1', 3, 'summary'],
    ]);
    assert.equal(stored.toolCalls[0].position, 2);
    assert.equal(stored.toolCalls[0].status, 'completed');
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'chat-light.png') });
  });

  await step('stop during a running tool', async () => {
    await newChat(page);
    await enqueue(fake, calls('call_sleep', 'exec', { command: 'sleep 60' }, text('Waiting a while.')));
    await send(page, 'Sleep for a minute');
    const card = page.locator('.tool-card[data-tool-call="call_sleep"]');
    await card.locator('.status-running').waitFor(WAIT);
    await page.getByRole('button', { name: 'Stop' }).click();
    await card.locator('.status-error').waitFor(WAIT);
    await page.locator('.message-assistant .md em', { hasText: '[Generation stopped]' }).waitFor(WAIT);
    await page.getByRole('button', { name: 'Send' }).waitFor(WAIT);
  });

  await step('ask_human is answered from the composer', async () => {
    await newChat(page);
    await enqueue(fake, calls('call_ask', 'ask_human', { question: 'Which colour do you like?' }), answer(text('Blue it is.')));
    await send(page, 'Ask me something');
    await page.locator('.input-banner', { hasText: 'Which colour do you like?' }).waitFor(WAIT);
    await send(page, 'Blue');
    await page.locator('.md', { hasText: 'Blue it is.' }).waitFor(WAIT);
    const reqs = await chatRequests(fake);
    const tool = reqs[reqs.length - 1].messages.find((m) => m.role === 'tool');
    assert.match(String(tool.content), /Blue/);
    assert.equal(await page.locator('.input-banner').count(), 0);
  });

  await step('a file and a folder attached', async () => {
    const dir = join(home, 'project');
    mkdirSync(join(dir, 'src'), { recursive: true });
    writeFileSync(join(dir, 'src', 'main.c'), 'int main(void) { return 0; }\n');
    const file = join(home, 'notes.txt');
    writeFileSync(file, 'The secret word is pineapple.\n');
    const image = join(home, 'dot.png');
    writeFileSync(image, Buffer.from(PNG_1X1, 'base64'));
    await newChat(page);
    await page.getByRole('button', { name: 'Folder', exact: true }).click();
    const paths = page.getByLabel('Paths to attach');
    await paths.fill(`${file}, ${dir}, ${image}, relative/nope.txt`);
    await paths.press('Enter');
    await page.locator('.pending-attachments .attachment-name', { hasText: 'notes.txt' }).waitFor(WAIT);
    await page.locator('.pending-attachments .attachment-name', { hasText: 'project' }).waitFor(WAIT);
    await page.locator('.notice', { hasText: 'Not an absolute path: relative/nope.txt' }).waitFor(WAIT);
    await enqueue(fake, answer(text('Got both.')));
    await send(page, 'Look at these');
    await page.locator('.md', { hasText: 'Got both.' }).waitFor(WAIT);
    const reqs = await chatRequests(fake);
    const user = JSON.stringify(reqs[reqs.length - 1].messages.filter((m) => m.role === 'user').pop());
    assert.match(user, /pineapple/);
    assert.match(user, /main\.c/);
    assert.equal(await page.locator('.pending-attachments').count(), 0, 'sent attachments leave the composer');
    await page.locator('.message-user .attachment-name', { hasText: 'notes.txt' }).waitFor(WAIT);
    assert.match(user, /data:image\/png;base64/, 'the model saw the image');
    // The image went to the image store; the saved message keeps only its reference.
    const stored = await eventually(() => {
      const convId = execFileSync('sqlite3', [join(home, 'veltra.db'), "SELECT id FROM conversations WHERE messages LIKE '%dot.png%'"]).toString().trim();
      const u = storedMessages(home, convId).find((m) => m.role === 'user');
      const a = u?.attachments?.find((x) => x.name === 'dot.png');
      return a?._imageRef ? a : undefined;
    }, 'the stored image reference');
    assert.equal(stored.dataUrl, undefined);
    assert.equal(stored.preview, undefined);
    assert.ok(existsSync(join(home, 'images', stored._imageRef.conversationId, stored._imageRef.filename)), 'the image file');
  });

  await step('confirmations in two conversations', async () => {
    const victimA = join(home, 'victim-a');
    const victimB = join(home, 'victim-b');
    mkdirSync(victimA);
    mkdirSync(victimB);
    // B asks a moment later, while A's question is on screen.
    await newChat(page);
    await enqueue(fake, { parts: [text('Checking B first.'), { pause: 2 }, call('call_rm_b', 'exec', JSON.stringify({ command: `rm -r ${victimB}` })), finish('tool_calls'), 'DONE'] });
    await send(page, 'Remove folder B');
    await page.locator('.md', { hasText: 'Checking B first.' }).waitFor(WAIT);
    await newChat(page);
    await enqueue(fake, calls('call_rm_a', 'exec', { command: `rm -r ${victimA}` }));
    await send(page, 'Remove folder A');
    const dialog = page.getByRole('alertdialog');
    await dialog.getByText('Action Required').waitFor(WAIT);
    await dialog.locator('.confirm-args', { hasText: victimA }).waitFor(WAIT);
    // The safe choice has the focus.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
    // B's question queues beside A's and is announced, not answered.
    await page.locator('.attention-banner', { hasText: 'Remove folder B needs confirmation for exec' }).waitFor(WAIT);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'confirm-light.png') });
    await enqueue(fake, answer(text('Folder A stays.')));
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await page.locator('.md', { hasText: 'Folder A stays.' }).waitFor(WAIT);
    await page.locator('.attention-banner').getByRole('button', { name: 'Go to chat' }).click();
    await enqueue(fake, answer(text('Folder B is gone.')));
    const dialogB = page.getByRole('alertdialog');
    await dialogB.locator('.confirm-args', { hasText: victimB }).waitFor(WAIT);
    await dialogB.getByRole('button', { name: 'Confirm' }).click();
    await page.locator('.md', { hasText: 'Folder B is gone.' }).waitFor(WAIT);
    assert.equal(existsSync(victimB), false, 'the confirmed command ran');
    assert.equal(existsSync(victimA), true, 'the cancelled command did not');
  });

  await step('switching conversations while one streams', async () => {
    await newChat(page);
    const slow = { parts: [text('Counting: one'), { pause: 1.5 }, text(', two'), { pause: 1.5 }, text(', three.'), finish('stop'), 'DONE'] };
    await enqueue(fake, slow);
    await send(page, 'Count slowly');
    await page.locator('.md', { hasText: 'Counting: one' }).waitFor(WAIT);
    const title = 'Count slowly';
    // Another conversation while it streams, then back.
    await page.locator('.conv-row:not(.current) .conv-main').first().click();
    await page.locator('.conv-row.streaming .conv-title', { hasText: title }).waitFor(WAIT);
    await page.locator('.conv-row .conv-main', { hasText: title }).first().click();
    await page.locator('.md', { hasText: 'Counting: one, two, three.' }).waitFor(WAIT);
    await page.locator('.conv-row.streaming').waitFor({ state: 'detached', timeout: 30000 });
  });

  await step('the conversation is found again after a restart', async () => {
    await page.locator('.conv-row .conv-main', { hasText: 'Run echo for me' }).first().click();
    await page.locator('.md strong', { hasText: 'tool-says-hi' }).waitFor(WAIT);
    await page.close();
    assert.equal(await stopServe(serve), 0);
    serve = await startServe(home, fake);
    ({ page, problems } = await openPage(browser, serve.url, 'dark'));
    await page.locator('.conv-row .conv-main', { hasText: 'Run echo for me' }).first().click();
    await page.locator('.md strong', { hasText: 'tool-says-hi' }).waitFor(WAIT);
    await page.locator('.tool-card[data-tool-call="call_echo"] .status-completed').waitFor(WAIT);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'chat-dark.png') });
    // The rows show each conversation's model after the restart too.
    await page.locator('.conv-row', { hasText: 'Run echo for me' }).locator('.conv-meta', { hasText: 'claude-sonnet-4' }).first().waitFor(WAIT);
    // The usage panel shows the conversation's figures.
    await page.locator('.chat-head .usage-figures', { hasText: /^\d[\d.]*k? \/ \d/ }).waitFor(WAIT);
    // The attached image is read back from the image store.
    await page.locator('.conv-row .conv-main', { hasText: 'Look at these' }).first().click();
    const thumb = page.locator('.message-user img.attachment-thumb[data-image-ref]');
    await thumb.waitFor(WAIT);
    assert.ok(await thumb.evaluate((img) => img.complete && img.naturalWidth === 1), 'the stored image renders');
    // Deleting asks first.
    await page.locator('.conv-row', { hasText: 'Count slowly' }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
    await page.locator('.conv-row', { hasText: 'Count slowly' }).waitFor({ state: 'detached', timeout: 30000 });
    assert.deepEqual(problems, []);
  });
});
