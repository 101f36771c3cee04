// The live meeting view against the real program in headless mode, signed in, on the private
// sound server with the tiny whisper model: live and idle header, rows written to the database
// by another process gliding into the captions (stutters thinned), a typed note under "Your
// Notes" and in the database, and the caption frame loop doing no layout work.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { coreInvoke, insertSegment, percentile, recordingBrowserFixture, recordingSkip, sql, waitFor } from './harness.mjs';

const program = process.env.QV_PROGRAM;
const testData = process.env.QV_TEST_DATA;
const artifacts = process.env.QV_E2E_ARTIFACTS ?? tmpdir();
const skip = recordingSkip(program, testData);

const kRows = 20;

const fx = recordingBrowserFixture(testData, skip);

// Layout events that ran inside an animation-frame callback of the page: work the caption
// loop would force by reading sizes while it moves the strip.
function layoutInFrames(trace) {
  const events = JSON.parse(trace.toString('utf8')).traceEvents ?? [];
  const frames = events.filter((e) => e.name === 'FireAnimationFrame' && e.ph === 'X');
  const layouts = events.filter((e) => e.name === 'Layout' && (e.ph === 'X' || e.ph === 'B'));
  return {
    frames: frames.length,
    forced: layouts.filter((l) => frames.some((f) => f.tid === l.tid && l.ts >= f.ts && l.ts <= f.ts + f.dur)).length,
  };
}

// The live view of the first test, for the next one.
let opened;

test('the live view records, captions, takes a note and goes idle', { skip }, async () => {
  opened = await fx.openSignedIn(program, { width: 1400, height: 860 });
  const { page, main } = opened;

  // Meet Now records at once: the live caption and the running timer.
  await main.meetNow().click();
  await page.getByText('● LIVE · recording', { exact: true }).waitFor();
  assert.match(await main.timer().textContent(), /^\d\d:\d\d:\d\d$/);
  const started = await main.answerTo('start_session');
  assert.equal(started.status, 200, started.text);
  const sessionId = JSON.parse(started.text);
  await waitFor(() => sql(fx.paths.dbPath, `SELECT id FROM sessions WHERE id = '${sessionId}' AND ended_at IS NULL`).length,
    'the session row');

  // Rows at start times far after anything the capture writes, so they are the newest words.
  const texts = Array.from({ length: kRows }, (_, i) => `Caption row ${String(i).padStart(2, '0')}`);
  await main.watchRows(texts);
  const written = [];
  for (let i = 0; i < kRows; i++) {
    insertSegment(fx.paths.dbPath, sessionId, { seq: 5000 + i, text: texts[i], start: 500 + i * 2 });
    written.push({ text: texts[i], at: Date.now() });
    await new Promise((resolve) => setTimeout(resolve, 150));
  }
  const seen = await waitFor(async () => {
    const s = await main.rowsSeen();
    return Object.keys(s).length === kRows ? s : null;
  }, 'every written row in the captions', 5000);
  const lags = written.map((w) => seen[w.text] - w.at);
  // A figure for the report, not a check: timing asserts belong to benchmarks.
  console.log(`# database write to words in the captions: p95 ${percentile(lags, 95)} ms, max ${Math.max(...lags)} ms over ${kRows} rows`);

  // A stutter shows twice; the line glides while nothing else changes it.
  await fx.browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
  insertSegment(fx.paths.dbPath, sessionId, { seq: 6000, text: 'so so so so', start: 600 });
  await waitFor(async () => (await main.captionText()).endsWith('Caption row 19 so so'), 'the stutter in the captions', 3000);
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const layout = layoutInFrames(await fx.browser.stopTracing());
  console.log(`# caption frames traced: ${layout.frames}, layouts inside them: ${layout.forced}`);
  assert.ok(layout.frames >= 5, 'the frame loop ran');
  assert.equal(layout.forced, 0);

  // Past 90 words the oldest leave the line; the words still shown must not jump with them,
  // only glide on (at most one frame's step, 64 ms at 120 px/s).
  await page.evaluate(() => {
    const strip = document.querySelector('[data-caption-strip]');
    const word = [...strip.children].find((el) => el.textContent === '10 ');
    const first = strip.firstElementChild;
    let last = word.getBoundingClientRect().left;
    window.__qelJump = null;
    const frame = () => {
      if (window.__qelJump !== null) return;
      last = word.getBoundingClientRect().left;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    new MutationObserver(() => {
      if (window.__qelJump === null && strip.firstElementChild !== first) window.__qelJump = word.getBoundingClientRect().left - last;
    }).observe(strip, { childList: true });
  });
  const many = Array.from({ length: 40 }, (_, i) => `word${i}`).join(' ');
  insertSegment(fx.paths.dbPath, sessionId, { seq: 6001, text: many, start: 700 });
  const { jump } = await waitFor(() => page.evaluate(() => (window.__qelJump === null ? null : { jump: window.__qelJump })),
    'the first words to leave the line', 3000);
  console.log(`# visible words moved by ${jump.toFixed(2)} px when the first words left`);
  assert.ok(Math.abs(jump) <= 8, `the visible words jumped by ${jump} px`);

  const note = page.getByPlaceholder('Add a note...');
  await note.fill('call supplier');
  await note.press('Enter');
  await page.getByRole('region', { name: 'Your Notes' }).getByText('call supplier').waitFor();
  await waitFor(() => sql(fx.paths.dbPath, `SELECT text FROM meeting_notes WHERE session_id = '${sessionId}'`).includes('call supplier'),
    'the note in the database');

  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'ui-live-view.png') });

  // End: the view stays, idle, ready to record again.
  await main.endButton().click();
  await main.standbyCaption().waitFor();
  await main.startListening().waitFor();
  assert.equal(await main.captions().count(), 0);
  assert.equal(await main.timer().count(), 0);
  await waitFor(() => sql(fx.paths.dbPath, `SELECT ended_at FROM sessions WHERE id = '${sessionId}'`)[0], 'ended_at');
});

// A meeting ended by another caller of stop_session (a heads-up window's End, the tray, the
// control folder's own stop) leaves the view idle too, its timer gone, within the page's poll of
// the core's state.
test('a meeting ended outside the live view leaves it idle', { skip }, async () => {
  assert.ok(opened, 'the live view of the first test');
  const { main } = opened;
  await main.startListening().click();
  await main.liveCaption().waitFor();
  const sessionId = await waitFor(
    () => sql(fx.paths.dbPath, 'SELECT id FROM sessions WHERE ended_at IS NULL')[0],
    'the second session row',
  );
  const stopped = await coreInvoke(fx.core.address, 'stop_session');
  assert.equal(stopped.status, 200, stopped.text);
  await main.standbyCaption().waitFor({ timeout: 15000 });
  await main.startListening().waitFor();
  assert.equal(await main.timer().count(), 0);
  assert.ok(sql(fx.paths.dbPath, `SELECT ended_at FROM sessions WHERE id = '${sessionId}'`)[0]);
});
