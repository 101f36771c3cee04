// Closing the real main window while a meeting records: the program with its WebKitGTK window on
// a virtual X server (tests/shell/run-under-xvfb.sh), a start request in the control folder, then
// the window manager's close button (qv_x_close_window). The page stops the meeting first, so the
// session is ended in the database, and then lets the window close, which ends the program.
// Skipped without a display, and while the core has not built the session commands it needs.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import {
  coreInvoke, mainPageListening, NOT_BUILT, qelWindowShown, recordingHome, sql, START_UP_MS, startProgram, stopProgram, waitFor,
  windowRecordingSkip,
} from './harness.mjs';

const program = process.env.QV_PROGRAM;
const testData = process.env.QV_TEST_DATA;
const closeWindow = process.env.QV_X_CLOSE_WINDOW;
const skip = windowRecordingSkip(program, closeWindow, testData);

let paths;
let child;

after(async () => {
  if (child) await stopProgram(child);
  if (paths) rmSync(paths.home, { recursive: true, force: true });
});

// Asks a throw-away headless run whether the core answers the commands the close rule needs.
async function missingCommand() {
  const probe = recordingHome(testData);
  const core = await startProgram(program, probe.home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
  try {
    const started = await coreInvoke(core.address, 'start_session', {
      title: null, deviceId: null, prepId: null, micMuted: null,
    });
    if (started.text.startsWith(NOT_BUILT)) return 'start_session';
    const stopped = await coreInvoke(core.address, 'stop_session');
    if (stopped.text.startsWith(NOT_BUILT)) return 'stop_session';
    return null;
  } finally {
    await stopProgram(core);
    rmSync(probe.home, { recursive: true, force: true });
  }
}

// What a client meets on the display now, for a failure message.
function displayAnswer() {
  try {
    execFileSync('xdpyinfo', [], { stdio: ['ignore', 'ignore', 'pipe'] });
    return 'a client is accepted';
  } catch (err) {
    return String(err.stderr ?? err.message).trim().split('\n')[0];
  }
}

test('the close button on a recording main window ends the meeting, then the program', { skip }, async (t) => {
  const missing = await missingCommand();
  if (missing) {
    t.skip(`${missing} answers "${NOT_BUILT}" in this build`);
    return;
  }
  paths = recordingHome(testData);
  child = spawn(program, [], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, HOME: paths.home, XDG_DATA_HOME: path.join(paths.home, 'data'), QUORVANE_FORCED_ALIGN: '0' },
  });
  child.log = '';
  child.stderr.on('data', (chunk) => { child.log += chunk; });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));

  // A program that ended (a crash at start-up), or one that went headless on the display a
  // client reached before the test began, is the failure, not a wait that runs out.
  const running = () => {
    if (child.exitCode !== null || child.signalCode !== null)
      throw new Error(`the program ended (${child.exitCode ?? child.signalCode}) while the test waited`);
    if (child.log.includes('could not be opened; running headless'))
      throw new Error(`the program could not open DISPLAY=${process.env.DISPLAY}, which a client reached before the test began (now: ${displayAnswer()})`);
  };
  const withLog = (err) => {
    throw new Error(`${err.message}; the program wrote:\n${child.log}`);
  };
  await waitFor(() => running() || qelWindowShown(), 'the main window', START_UP_MS).catch(withLog);
  // A control request reaches the page only once the page the start-up guard leaves listens.
  await waitFor(() => running() || mainPageListening(child.log), 'the page after the start-up guard\'s pass', START_UP_MS)
    .catch(withLog);
  writeFileSync(path.join(paths.controlDir, 'start.json'), '{}');
  // The page holds the meeting once its own start has reached the core: before the core's own
  // start (which then skips), or after it (the page adopts that meeting).
  const held = /headless start_session skipped|was started from the control folder before the page's start; adopting it/;
  await waitFor(() => running() || held.test(child.log), 'the page\'s start', 60000).catch(withLog);
  // A skipped core start means the page's start is under way: its session row can come later.
  let sessionId;
  await waitFor(() => ([sessionId] = sql(paths.dbPath, 'SELECT id FROM sessions')).length > 0, 'the session row', 60000);
  assert.ok(sessionId);

  execFileSync(closeWindow, ['Qel']);
  // The timer is cleared: left to run, it held the test (and the sound server's lock) for its whole minute.
  let timer;
  const code = await Promise.race([exited, new Promise((resolve) => { timer = setTimeout(() => resolve('running'), 60000); })]);
  clearTimeout(timer);
  assert.notEqual(code, 'running', 'the program kept running after the close');
  child = undefined;
  const [ended] = sql(paths.dbPath, `SELECT ended_at FROM sessions WHERE id = '${sessionId}'`);
  assert.match(ended ?? '', /^\d{4}-\d{2}-\d{2}/, 'the session was not ended');
});
