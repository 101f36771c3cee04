// What a meeting keeps after End, on the real program in headless mode with the real llama-server
// on the generated tiny model (random weights: its replies are noise of any length, as a real
// model's can be when it goes wrong). A meeting started with the title "Q3 Budget Review" and a
// note typed while it ran: after End the after-meeting work (title, summary, action items) runs,
// and the title the user gave is the one in the list, the home and the detail header, and the
// stored meeting's Notes view shows the user's own note beside the meeting document. A meeting
// started without a title gets a generated one of one short line, or keeps none.
// Skipped without QV_PROGRAM, the keyring test service, the sound server, the generated models or
// llama-server.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import {
  insertSegment, ownProgramCopy, recordingBrowserFixture, recordingSkip, screenshotTo, signedIn, sql, startProgram, waitFor,
} from './harness.mjs';
import { MainWindow } from './pages/mainWindow.mjs';
import { MeetingsPages } from './pages/meetings.mjs';

const program = process.env.QV_PROGRAM;
const testData = process.env.QV_TEST_DATA;
const llamaServer = process.env.QV_LLAMA_SERVER;
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'after-end');
const model = testData ? path.join(testData, 'tiny-random-hd32-8k-ends.gguf') : '';
const skip =
  recordingSkip(program, testData) ||
  (!existsSync(model) && 'no generated tiny model (scripts/make-test-data.sh)') ||
  (!(llamaServer && existsSync(llamaServer)) && 'QV_LLAMA_SERVER names no llama-server');
// The after-meeting work asks the model server four times: a bound for a loaded machine, not a
// figure.
const kInsightsMs = 240_000;
// The longest generated title kept, in characters.
const kTitleChars = 80;

const fx = recordingBrowserFixture(testData, skip);
let paths;

// The tiny model in the data folder's language-model folder, and the program in a folder of its
// own (beside the build's program its resources/models folder would be the model folder).
function withTinyModel() {
  paths = fx.paths;
  const models = path.join(paths.dataDir, 'llm-models');
  mkdirSync(models, { recursive: true, mode: 0o700 });
  symlinkSync(model, path.join(models, 'tiny-E2B.gguf'));
  return ownProgramCopy(program, paths.home);
}

const screenshot = (page, name) => screenshotTo(artifacts, page, name);

// Records one meeting through the page: started by a start request with `title` (or by Meet
// Now without one), a note typed in the live notes, three rows written as another process would,
// then End. Resolves with the session id once the after-meeting insights are answered.
async function recordMeeting(page, main, { title, note }) {
  const answersFrom = main.answers.length;
  if (title) writeFileSync(path.join(paths.controlDir, 'start.json'), JSON.stringify({ title }));
  else await main.meetNow().click();
  const started = await waitFor(() => main.answers.slice(answersFrom).find((a) => a.command === 'start_session' && a.text !== ''),
    'the start', 20000);
  assert.equal(started.status, 200, started.text);
  const sessionId = JSON.parse(started.text);
  if (title) await main.meetNow().click();
  await main.liveCaption().waitFor();
  for (let i = 0; i < 3; i++) {
    insertSegment(paths.dbPath, sessionId, { seq: 500 + i, text: `We set the travel budget at ${40 + i} thousand for the quarter.`, start: i * 5 });
  }
  if (note) {
    const input = page.getByRole('textbox', { name: 'Add a note' });
    await input.fill(note);
    await input.press('Enter');
    await waitFor(() => sql(paths.dbPath, `SELECT id FROM meeting_notes WHERE session_id = '${sessionId}'`).length, 'the typed note stored');
  }
  await main.endButton().click();
  await waitFor(() => sql(paths.dbPath, `SELECT ended_at FROM sessions WHERE id = '${sessionId}' AND ended_at IS NOT NULL`).length,
    'the meeting ended', 30000);
  // The page asks for the insights once the meeting has ended; their answer is the end of that
  // work. A summary is stored only when the model's reply has text, and the tiny model's reply
  // can be empty, so the answer is what is waited for, not a summary row.
  try {
    const insights = await waitFor(
      () => main.answers.slice(answersFrom).find((a) => a.command === 'generate_insights' && a.text !== ''),
      'the after-meeting insights', kInsightsMs);
    assert.equal(insights.status, 200, insights.text);
    const summaries = sql(paths.dbPath, `SELECT id FROM local_insights WHERE session_id = '${sessionId}' AND type = 'summary'`);
    console.log(`after-meeting summaries stored: ${summaries.length}`);
  } finally {
    // What the after-meeting work did, and how far it came, is in the program's log.
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(path.join(artifacts, `program-${sessionId}.log`), fx.core.log);
  }
  return sessionId;
}

test('after End the title the user gave stays and the stored meeting shows the notes typed in it', { skip, timeout: 600_000 }, async () => {
  fx.core = await startProgram(withTinyModel(), fx.paths.home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
  const page = await fx.browser.newPage({ viewport: { width: 1280, height: 800 } });
  const main = new MainWindow(page);
  await page.goto(fx.core.address);
  await signedIn(page);

  const title = 'Q3 Budget Review';
  const note = 'Ask Dana whether the offsite counts as travel';
  const sessionId = await recordMeeting(page, main, { title, note });
  assert.deepEqual(sql(paths.dbPath, `SELECT title FROM sessions WHERE id = '${sessionId}'`), [title]);

  // The stored meeting as the page shows it, with a meeting document (the model's, or one
  // written here when the tiny model's reply was declined) so that the document view is the one
  // drawn.
  const hasDocument = () => sql(paths.dbPath, `SELECT id FROM meeting_notes WHERE session_id = '${sessionId}' AND tags LIKE '%meeting-document%'`).length > 0;
  if (!hasDocument()) {
    sql(paths.dbPath, `INSERT INTO meeting_notes (id, session_id, text, timestamp_seconds, tags)
                       VALUES ('doc-${sessionId}', '${sessionId}', '## Summary' || char(10) || 'The travel budget was set.', 15,
                               '["ai","meeting-document"]')`);
  }
  const meetings = new MeetingsPages(page);
  await page.reload();
  await page.waitForFunction(() => window.__QEL_REACT_BOOTED__ === true);
  await meetings.railToday().click();
  const row = meetings.recentlyClosed().getByRole('button', { name: new RegExp(`^.*${title} · 3 segments$`) });
  await row.waitFor();
  await row.click();
  await meetings.detailWhen().waitFor();
  assert.equal((await meetings.detailTitle().textContent()).trim(), title);
  assert.equal((await meetings.card(title).count()) > 0, true, 'the list shows the title');
  const notes = page.getByLabel('Meeting notes');
  await notes.getByText(note).waitFor();
  await notes.getByText('The travel budget was set.').or(notes.locator('.meeting-document')).first().waitFor();
  await screenshot(page, 'stored-meeting.png');

  // A meeting nobody titled: the model's title is one short line (or none came back).
  const untitled = await recordMeeting(page, main, {});
  const [generated = ''] = sql(paths.dbPath, `SELECT COALESCE(title, '') FROM sessions WHERE id = '${untitled}'`);
  assert.doesNotMatch(generated, /\n/, 'a generated title is one line');
  assert.ok([...generated].length <= kTitleChars, `a generated title of ${[...generated].length} characters`);
  await page.close();
});
