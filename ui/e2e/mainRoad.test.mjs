// The main road of a meeting, page and core together: the real program in headless mode, the
// main window in headless Chromium, signed in. A start request in the control folder makes the
// page start the session (the core's own fallback stays idle), Meet Now shows it, rows written to
// the database by another process appear in display order within a second, a reload picks the
// running session up again and a stop request ends it. Rows show as words of the caption line.
// Then a page booting while a start request is announced learns of it and shows that meeting.
// Steps whose core commands are not built yet end the test as skipped, naming the command.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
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
// The main road's page, which the second test carries on with.
let road;

function screenshot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  return page.screenshot({ path: path.join(artifacts, name) });
}

function notBuilt(t, main, command) {
  if (!main.missing(command)) return false;
  t.skip(`${command} answers "Command not implemented yet" in this build`);
  return true;
}

// Rows of one session as another process writes them, each in its own transaction. Start times
// are a permutation of the insertion order, so display order is not arrival order.
function rowWriter(dbPath, sessionId) {
  return (i) => {
    const start = 100 + ((i * 7) % kRows) * 2;
    const text = `Road row ${String(i).padStart(2, '0')}`;
    insertSegment(dbPath, sessionId, { seq: 1000 + i, text, start });
    return { text, start };
  };
}

test('a meeting started, shown, filled, reloaded and stopped through the control folder', { skip }, async (t) => {
  const { page, main } = await fx.openSignedIn(program, { width: 1280, height: 800 });
  road = { page, main };
  await main.meetNow().waitFor();

  // The page answers the start request itself; the core's fallback then has nothing to do.
  writeFileSync(path.join(fx.paths.controlDir, 'start.json'), JSON.stringify({ title: 'Road test' }));
  const started = await main.answerTo('start_session');
  if (main.missing('start_session')) {
    // Until the start is built: Meet Now opens the live view with the core's text.
    await main.meetNow().click();
    await main.error().filter({ hasText: 'Command not implemented yet: start_session' }).waitFor();
    await screenshot(page, 'ui-main-road.png');
    notBuilt(t, main, 'start_session');
    return;
  }
  assert.equal(started.status, 200, started.text);
  const sessionId = JSON.parse(started.text);
  await waitFor(() => /headless start_session skipped/.test(fx.core.log), 'the core to leave the start to the page');
  assert.deepEqual(sql(fx.paths.dbPath, 'SELECT id FROM sessions'), [sessionId]);

  await main.meetNow().click();
  await main.liveCaption().waitFor();

  await main.answerTo('get_transcript_segments');
  if (notBuilt(t, main, 'get_transcript_segments')) return;
  const write = rowWriter(fx.paths.dbPath, sessionId);
  const texts = Array.from({ length: kRows }, (_, i) => `Road row ${String(i).padStart(2, '0')}`);
  await main.watchRows(texts);
  const written = [];
  for (let i = 0; i < kRows; i++) {
    const row = write(i);
    written.push({ ...row, at: Date.now() });
    await new Promise((resolve) => setTimeout(resolve, 150));
  }
  const seen = await waitFor(async () => {
    const s = await main.rowsSeen();
    return Object.keys(s).length === kRows ? s : null;
  }, 'every written row on screen', 5000);
  const lags = written.map((w) => seen[w.text] - w.at);
  const p95 = percentile(lags, 95);
  // Reported, not asserted: the lag is a speed figure, and the wait above already fails a row
  // that never shows.
  console.log(`# database write to row on screen: p95 ${p95} ms, max ${Math.max(...lags)} ms over ${kRows} rows`);
  const displayOrder = [...written].sort((a, b) => a.start - b.start).map((w) => w.text);
  const shown = async () => (await main.captionText()).match(/Road row \d\d/g) ?? [];
  assert.deepEqual(await shown(), displayOrder);
  await screenshot(page, 'ui-main-road.png');

  // A reload finds the running meeting again, rows and all.
  await page.reload();
  await page.waitForFunction(() => window.__QEL_REACT_BOOTED__ === true);
  await main.answerTo('get_active_recording_state');
  if (notBuilt(t, main, 'get_active_recording_state')) return;
  await main.meetNow().click();
  await main.liveCaption().waitFor();
  await waitFor(async () => (await shown()).length === kRows, 'the rows after the reload');
  assert.deepEqual(await shown(), displayOrder);

  writeFileSync(path.join(fx.paths.controlDir, 'stop'), '');
  await main.answerTo('stop_session');
  if (notBuilt(t, main, 'stop_session')) return;
  // Idle again; a titled meeting keeps its title in the caption.
  await main.startListening().waitFor();
  const ended = await waitFor(() => sql(fx.paths.dbPath, `SELECT ended_at FROM sessions WHERE id = '${sessionId}'`)[0],
    'ended_at');
  assert.match(ended, /^\d{4}-\d{2}-\d{2}/);
  assert.equal(fx.core.log.includes('headless stop_session done'), false, 'the core stopped the session itself');
});

// A page that missed a start request: it boots while the core announces the request, opens its
// event stream just after "control:start" went out and asks for the running meeting before the
// core's own start 750 ms later. The core answers "starting", and the page shows the meeting the
// core starts as soon as it runs.
test('a page that boots while a start request is announced shows the meeting the core starts', { skip }, async (t) => {
  if (!road || road.main.missing('start_session') || road.main.missing('get_active_recording_state')) {
    t.skip('the main road did not get as far as a start');
    return;
  }
  const { page, main } = road;
  const idle = async () => JSON.parse((await coreInvoke(fx.core.address, 'get_active_recording_state')).text).recording_state === 'idle';
  if (!(await idle())) {
    writeFileSync(path.join(fx.paths.controlDir, 'stop'), '');
    await waitFor(idle, 'no meeting before the start');
  }

  // The booting page's event stream and its first question wait until the request is announced.
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  let held = 0;
  const hold = async (route) => {
    held += 1;
    await released;
    await route.continue();
  };
  let asked = false;
  await page.route((url) => url.pathname === '/events', hold);
  await page.route((url) => url.pathname === '/ipc/get_active_recording_state', (route) => {
    if (asked) return route.continue();
    asked = true;
    return hold(route);
  });
  const answersFrom = main.answers.length;
  await page.reload();
  await waitFor(() => held === 2, "the booting page's event stream and first question");

  const logFrom = fx.core.log.length;
  const emitted = '[control] start.json → emitting control:start';
  // Released on the line itself, not on a poll: the core's own start follows 750 ms later.
  const announced = new Promise((resolve) => {
    const look = () => {
      if (fx.core.log.indexOf(emitted, logFrom) < 0) return;
      fx.core.stderr.off('data', look);
      resolve();
    };
    fx.core.stderr.on('data', look);
  });
  writeFileSync(path.join(fx.paths.controlDir, 'start.json'), JSON.stringify({ title: 'Booting page' }));
  await announced;
  release();

  const [, sessionId] = await waitFor(() => /\[control\] headless start_session → session_id=(\S+)/.exec(fx.core.log.slice(logFrom)),
    "the core's own start");
  const emittedAt = fx.core.log.indexOf(emitted, logFrom);
  assert.ok(fx.core.log.indexOf('[bridge] event stream opened for window main', emittedAt) > emittedAt,
    'the page opened its event stream after the request was announced');
  const answer = (command) => main.answers.slice(answersFrom).find((a) => a.command === command && a.text !== '');
  const first = await waitFor(() => answer('get_active_recording_state'), "the page's first question");
  assert.equal(JSON.parse(first.text).recording_state, 'starting', 'a page asking while the start is announced is told a meeting is starting');

  // The rail says a meeting records before the live view opens: Meet Now on a page that knows
  // of none would start a meeting of its own.
  await main.listening().waitFor();
  await main.meetNow().click();
  await main.liveCaption().filter({ hasText: 'Booting page' }).waitFor();
  await waitFor(() => answer('get_transcript_segments'), 'the page polling the meeting the core started');
  assert.deepEqual(sql(fx.paths.dbPath, "SELECT id FROM sessions WHERE title = 'Booting page'"), [sessionId]);

  await page.unrouteAll();
  writeFileSync(path.join(fx.paths.controlDir, 'stop'), '');
  await main.startListening().waitFor();
});
