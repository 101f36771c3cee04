// Qel work blocks and the chat side panel against the real program in headless mode, signed in
// on the keyring test service, with the real llama-server on the generated tiny model (random
// weights: what it writes is noise, the way it travels is real). Its replies end after some tens
// of tokens, as a real model's do: on one whose replies never end, every call of the work and the
// chat ran to its token limit, 11,000 tokens at the server's lowest priority (84 to 255 s in full
// runs). On a page, "@" makes a work block; "summarize this" files a work that researches and
// turns ready; Accept merges the draft, and sqlite3 shows the work accepted and the page's
// document version raised. In the notes context the panel answers through chat_notes and stores
// the conversation.
// Skipped without QV_PROGRAM, the keyring test service, the generated models or llama-server.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, coreInvoke, programSkip, signedIn, sql, START_UP_MS, startProgram, stopProgram, waitFor } from './harness.mjs';
import { ChatPanel } from './pages/chatPanel.mjs';
import { NotesPage } from './pages/notes.mjs';

const program = process.env.QV_PROGRAM;
const testData = process.env.QV_TEST_DATA;
const llamaServer = process.env.QV_LLAMA_SERVER;
const artifacts = process.env.QV_E2E_ARTIFACTS ?? tmpdir();
const model = testData ? path.join(testData, 'tiny-random-hd32-8k-ends.gguf') : '';
const skip =
  programSkip(program) ||
  (!existsSync(model) && 'no generated tiny model (scripts/make-test-data.sh)') ||
  (!(llamaServer && existsSync(llamaServer)) && 'QV_LLAMA_SERVER names no llama-server');
// The work's pass, whose model server runs at the lowest priority: a bound for a sanitizer run
// beside a full parallel one, not a figure. Two such waits and the start fit the test's 600 s.
const kReadyMs = 240_000;

let home;
let browser;
let core;
let programCopy;

before(async () => {
  if (skip) return;
  home = mkdtempSync(path.join(tmpdir(), 'qv-ui-qel-'));
  const models = path.join(home, 'data', 'com.quorvane.listener', 'llm-models');
  mkdirSync(models, { recursive: true, mode: 0o700 });
  symlinkSync(model, path.join(models, 'tiny-E2B.gguf'));
  // Beside the build's program its resources/models folder would hold the language models in
  // place of the data folder's llm-models: the program runs from a folder of its own.
  mkdirSync(path.join(home, 'bin'));
  programCopy = path.join(home, 'bin', 'quorvane-listener');
  try {
    linkSync(program, programCopy);
  } catch {
    copyFileSync(program, programCopy);
  }
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  if (core) await stopProgram(core);
  if (home) rmSync(home, { recursive: true, force: true });
});

test('a Qel work block researches, turns ready and merges; the notes chat answers', { skip, timeout: 600_000 }, async () => {
  core = await startProgram(programCopy, home, { env: { QUORVANE_FORCED_ALIGN: '0', QEL_LLAMA_SERVER_PATH: llamaServer } });
  const dbPath = path.join(home, 'data', 'com.quorvane.listener', 'listener.db');
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  page.on('console', (m) => {
    if (m.type() === 'warning' || m.type() === 'error') console.log(`[page] ${m.text()}`);
  });
  await page.goto(core.address);
  await signedIn(page);
  // Sign-in starts the local model; the work is filed once it answers.
  await waitFor(async () => (await coreInvoke(core.address, 'is_llm_ready')).text === 'true', 'the local model', START_UP_MS).catch(
    (err) => {
      throw new Error(`${err.message}; the program said:\n${core.log.split('\n').filter((l) => l.includes('[llm')).slice(-20).join('\n')}`);
    },
  );

  const notes = new NotesPage(page);
  await notes.open();
  await notes.createPage().click();
  await waitFor(async () => (await notes.title().inputValue()) === 'Untitled', 'the new page');
  await notes.editor().click();
  await page.keyboard.type('Kickoff: the launch moves to March; Dana owns the vendor contract.');
  await page.keyboard.press('Enter');
  await page.keyboard.type('@');
  await page.getByRole('listbox', { name: 'Mention' }).waitFor();
  await page.keyboard.press('Tab');
  await notes.qelRequest().waitFor();
  await notes.qelRequest().fill('summarize this');
  await notes.qelRequest().press('Enter');

  await page.getByText('Qel is researching').waitFor();
  const workId = await waitFor(() => {
    const [id] = sql(dbPath, "SELECT id FROM note_ai_blocks WHERE prompt = 'summarize this'");
    return id;
  }, 'the filed work');
  await waitFor(async () => (await notes.qelBlock().getAttribute('data-status')) === 'ready', 'a ready block', kReadyMs);
  await page.screenshot({ path: path.join(artifacts, 'qel-block-ready.png'), fullPage: true });

  const pageId = sql(dbPath, `SELECT page_id FROM note_ai_blocks WHERE id = '${workId}'`)[0];
  // The editor's own autosave may store the page meanwhile: the accept must raise it further.
  await page.waitForTimeout(1500);
  const versionBefore = Number(sql(dbPath, `SELECT document_version FROM note_pages WHERE id = '${pageId}'`)[0]);
  await notes.qelAccept().click();
  await notes.qelBlock().waitFor({ state: 'detached' });
  await waitFor(() => sql(dbPath, `SELECT status FROM note_ai_blocks WHERE id = '${workId}'`)[0] === 'accepted', 'the work accepted');
  await waitFor(
    () => Number(sql(dbPath, `SELECT document_version FROM note_pages WHERE id = '${pageId}'`)[0]) > versionBefore,
    'a raised document version',
  );
  const stored = sql(dbPath, `SELECT document_json FROM note_pages WHERE id = '${pageId}'`)[0];
  assert.doesNotMatch(stored, /qel-proposal/);
  assert.match(stored, /the launch moves to March/);

  const chat = new ChatPanel(page);
  await chat.panel().waitFor();
  // The work's progress pointed the chat at the block; a question about the notes goes without it.
  if (await chat.clearTarget().isVisible()) await chat.clearTarget().click();
  await chat.ask('What did we decide about the launch?');
  await waitFor(async () => (await chat.answers().count()) + (await chat.notices().count()) > 0, 'an answer', kReadyMs);
  assert.deepEqual(await chat.notices().allTextContents(), []);
  assert.equal(await chat.answers().count(), 1);
  const history = await waitFor(
    () => sql(dbPath, `SELECT messages FROM chat_history WHERE context_type = 'notes' AND context_id = '${pageId}'`)[0],
    'the stored notes chat',
  );
  const messages = JSON.parse(history);
  assert.deepEqual(messages.map((m) => m.role), ['user', 'assistant']);
  assert.equal(messages[0].content, 'What did we decide about the launch?');
  await page.screenshot({ path: path.join(artifacts, 'qel-notes-chat.png'), fullPage: true });
});
