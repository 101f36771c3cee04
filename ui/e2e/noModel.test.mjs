// A profile with no local language model, on the real program in headless mode (run from a
// folder of its own, so no language-model folder lies beside it): a meeting runs, captions and
// typed notes work, and every place that needs the model says that none is installed and where
// the file goes (the live Qel column, Settings' AI tab, the general chat), while the core tries
// no start again until a model file appears.
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import {
  insertSegment, ownProgramCopy, recordingBrowserFixture, recordingSkip, screenshotTo, signedIn, sql, startProgram, waitFor,
} from './harness.mjs';
import { ChatPanel } from './pages/chatPanel.mjs';
import { MainWindow } from './pages/mainWindow.mjs';
import { SettingsPage } from './pages/settings.mjs';

const program = process.env.QV_PROGRAM;
const testData = process.env.QV_TEST_DATA;
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'no-model');
const skip = recordingSkip(program, testData);
// Long enough for the live view's paced model work to come round several times.
const kMeetingMs = 20_000;
// The after-meeting work (knowledge, insights, notes ingest) asks for the model at once.
const kAfterEndMs = 15_000;

const fx = recordingBrowserFixture(testData, skip);

const screenshot = (page, name) => screenshotTo(artifacts, page, name);

const count = (text, needle) => text.split(needle).length - 1;

test('without a language model the page says so and where the file goes, and the meeting works', { skip, timeout: 240_000 }, async () => {
  const paths = fx.paths;
  const core = await startProgram(ownProgramCopy(program, paths.home), paths.home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
  fx.core = core;
  const modelsDir = path.join(paths.dataDir, 'llm-models');
  const page = await fx.browser.newPage({ viewport: { width: 1280, height: 800 } });
  const main = new MainWindow(page);
  await page.goto(core.address);
  await signedIn(page);

  // The live Qel column.
  await main.meetNow().click();
  await main.liveCaption().waitFor();
  const sessionId = JSON.parse((await main.answerTo('start_session')).text);
  const logFrom = core.log.length;
  const qel = page.getByRole('status', { name: 'Qel status' });
  await qel.getByText('No language model is installed').waitFor();
  assert.match(await qel.textContent(), new RegExp(`${modelsDir.replaceAll('/', '\\/')}`), 'the column names the folder');
  assert.equal(await page.getByText('Qel is warming up').count(), 0);

  // The rest of the meeting: a typed note and a row on screen.
  const input = page.getByRole('textbox', { name: 'Add a note' });
  await input.fill('Budget holds at 40k');
  await input.press('Enter');
  await waitFor(() => sql(paths.dbPath, `SELECT id FROM meeting_notes WHERE session_id = '${sessionId}'`).length, 'the note stored');
  insertSegment(paths.dbPath, sessionId, { seq: 900, text: 'Caption without a model', start: 1 });
  await main.captions().getByText('model').first().waitFor();
  await new Promise((resolve) => setTimeout(resolve, kMeetingMs));
  await screenshot(page, 'live-view.png');
  // End starts the after-meeting work, each part of which needs the model.
  await main.endButton().click();
  await waitFor(() => sql(paths.dbPath, `SELECT id FROM sessions WHERE id = '${sessionId}' AND ended_at IS NOT NULL`).length,
    'the meeting ended', 30000);
  await new Promise((resolve) => setTimeout(resolve, kAfterEndMs));
  const meanwhile = core.log.slice(logFrom);
  assert.equal(count(meanwhile, 'retrying as owner'), 0, 'no start is retried');
  assert.ok(count(meanwhile, '[llm] Auto-initializing LLM...') <= 1, `the core kept starting its model server:\n${meanwhile}`);

  // Settings' AI tab.
  const settings = new SettingsPage(page);
  await settings.open();
  await settings.tab('AI').click();
  const status = page.getByRole('status', { name: 'AI status' });
  await status.getByText('No language model is installed').waitFor();
  assert.match(await status.textContent(), new RegExp(modelsDir.replaceAll('/', '\\/')));
  assert.equal(await page.getByText('Something went wrong loading the AI').count(), 0);
  await screenshot(page, 'settings-ai.png');

  // The general chat.
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Today' }).click();
  const chat = new ChatPanel(page);
  await chat.panel().waitFor();
  await chat.ask('What is on my plate today?');
  const notice = chat.panel().getByText(/No language model is installed/).first();
  await notice.waitFor({ timeout: 30000 });
  assert.match(await notice.textContent(), new RegExp(modelsDir.replaceAll('/', '\\/')));
  assert.equal(await chat.panel().getByText('No AI model found', { exact: true }).count(), 0);
  await page.close();
});
