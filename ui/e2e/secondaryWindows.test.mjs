// The floating transcript and the heads-up cards against the real program in headless mode,
// signed in and recording on the private sound server: rows written to the database by another
// process show in speaker blocks in the pane, a selection becomes a stored ground-truth label,
// "Focus" opens the cards window, whose "END" stops the meeting. Each window is a second page
// at the address the program prints for it; a screenshot of each.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import {
  coreInvoke, insertSegment, readAddress, recordingBrowserFixture, recordingSkip, sql, waitFor,
} from './harness.mjs';
import { FloatingWindow, HudCardsWindow } from './pages/secondaryWindows.mjs';

const program = process.env.QV_PROGRAM;
const testData = process.env.QV_TEST_DATA;
const artifacts = process.env.QV_E2E_ARTIFACTS ?? tmpdir();
const skip = recordingSkip(program, testData);

const fx = recordingBrowserFixture(testData, skip);

// Seconds of CPU the process has used so far (user and system, from /proc).
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// A figure for the report, taken only when asked for (it takes two spans of the given seconds):
// the core's CPU share while the pages poll, less its share with them closed.
const kIdleCpuSeconds = Number(process.env.QV_E2E_IDLE_CPU_SECONDS ?? 0);

async function cpuShare(pid, seconds) {
  const before = cpuSeconds(pid);
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  return (cpuSeconds(pid) - before) / seconds;
}

// The address in the program's "Window <label>: <address>" line, printed after this is called.
function windowLine(child, label) {
  return readAddress(child, new RegExp(`^Window ${label}: (http://127\\.0\\.0\\.1:\\d+/\\S+)$`, 'm'), 'quorvane-listener');
}

test('the floating pane labels a selection and the cards window ends the meeting', { skip }, async () => {
  const { page, main } = await fx.openSignedIn(program, { width: 1400, height: 860 });
  await main.meetNow().click();
  await page.getByText('● LIVE · recording', { exact: true }).waitFor();
  const sessionId = JSON.parse((await main.answerTo('start_session')).text);

  // Far after anything the capture writes: two turns of the other voice around one of the user.
  insertSegment(fx.paths.dbPath, sessionId, { seq: 9001, text: 'Shall we look at the budget first', start: 900, speaker: 'Speaker 1', source: 'system' });
  insertSegment(fx.paths.dbPath, sessionId, { seq: 9002, text: 'Yes, the budget', start: 903 });
  insertSegment(fx.paths.dbPath, sessionId, { seq: 9003, text: 'Then the hiring plan', start: 906, speaker: 'Speaker 1', source: 'system' });

  // No button of the page opens the pane: the command goes straight through the bridge.
  const paneLine = windowLine(fx.core, 'floating-transcript');
  const opened = await coreInvoke(fx.core.address, 'open_floating_pane');
  assert.equal(opened.status, 200, opened.text);
  const paneAddress = await paneLine;
  assert.match(paneAddress, /\/\?view=floating#token=/);

  const panePage = await fx.browser.newPage({ viewport: { width: 480, height: 600 } });
  const pane = new FloatingWindow(panePage);
  await panePage.goto(paneAddress);
  await pane.row(9003).waitFor();
  // Three blocks: the other voice, the user, the other voice again.
  const blocks = await panePage.evaluate(() =>
    [...document.querySelectorAll('[data-block-speaker]')].slice(-3).map((b) => b.getAttribute('data-block-speaker')));
  assert.deepEqual(blocks, ['Speaker 1', 'You', 'Speaker 1']);

  await pane.selectRow(9003);
  await pane.toolbar().waitFor();
  await pane.assignNewSpeaker('Guest');
  await waitFor(() => sql(fx.paths.dbPath, `SELECT speaker_name FROM ground_truth_labels WHERE session_id = '${sessionId}'`).includes('Guest'),
    'the label in the database');
  const [range] = sql(fx.paths.dbPath, `SELECT t_start || ' ' || t_end FROM ground_truth_labels WHERE session_id = '${sessionId}'`);
  const [from, to] = range.split(' ').map(Number);
  assert.ok(from >= 906 && to <= 907.5 && to > from, `label covers ${range}`);
  await pane.labelsButton('1 label').waitFor();
  mkdirSync(artifacts, { recursive: true });
  await panePage.screenshot({ path: path.join(artifacts, 'ui-floating-pane.png') });

  // Focus: the main window steps aside for the cards window.
  const cardsLine = windowLine(fx.core, 'hud-cards');
  await page.getByRole('button', { name: 'Focus' }).click();
  const cardsAddress = await cardsLine;
  const cardsPage = await fx.browser.newPage({ viewport: { width: 520, height: 480 } });
  const cards = new HudCardsWindow(cardsPage);
  await cardsPage.goto(cardsAddress);
  await cards.live().waitFor();
  await cards.listening().waitFor();
  assert.match(await cards.clock().textContent(), /^\d\d:\d\d$/);
  await cardsPage.screenshot({ path: path.join(artifacts, 'ui-hud-cards.png') });

  if (kIdleCpuSeconds > 0) {
    // Paused, the session stays open and the pages keep polling it while the capture rests.
    assert.equal((await coreInvoke(cardsAddress, 'pause_session')).status, 200);
    await page.close();
    await new Promise((resolve) => setTimeout(resolve, 3000));
    const polled = await cpuShare(fx.core.pid, kIdleCpuSeconds);
    await panePage.close();
    await cardsPage.close();
    const alone = await cpuShare(fx.core.pid, kIdleCpuSeconds);
    console.log(`# core CPU over ${kIdleCpuSeconds} s of a paused recording: ${(polled * 100).toFixed(2)} % of a core with the pane ` +
      `and the cards polling, ${(alone * 100).toFixed(2)} % without them`);
    await coreInvoke(cardsAddress, 'stop_session');
    await waitFor(() => sql(fx.paths.dbPath, `SELECT ended_at FROM sessions WHERE id = '${sessionId}'`)[0], 'ended_at');
    return;
  }

  // A row no pass gave a speaker: waiting while the meeting runs, an unknown speaker after it.
  insertSegment(fx.paths.dbPath, sessionId, { seq: 9004, text: 'Who else is joining', start: 909, speaker: '(pending)', source: 'system', index: -1 });
  await pane.row(9004).waitFor();
  assert.equal(await pane.speakerOf(9004), '(pending)');

  await cards.end().click();
  await waitFor(() => sql(fx.paths.dbPath, `SELECT ended_at FROM sessions WHERE id = '${sessionId}'`)[0], 'ended_at');
  // The pane keeps the meeting that just ended, its unlabelled row now says so and the named voice keeps its name.
  await waitFor(async () => (await pane.speakerOf(9004)) === 'Unknown speaker', 'the unknown speaker after the meeting', 20000);
  assert.equal(await pane.row(9003).count(), 1);
  assert.equal(await pane.speakerOf(9003), 'Guest');
});
