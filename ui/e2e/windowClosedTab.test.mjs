// Closing the program's own WebKitGTK window with a browser tab open on the same address, on a
// virtual X server (tests/shell/run-under-xvfb.sh): the window manager's close button
// (qv_x_close_window) ends the program as a SIGTERM does. The tab says that Qel is not running,
// never that its address was withdrawn, and comes back by itself once the program runs again on
// the data folder. Once idle, and once while the meeting just ended is being transcribed whole:
// then the window waits to say that the transcript is finished at the next start, and the next
// start finishes it. A closed window once withdrew the main window's address for every tab.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import {
  CHROMIUM, CHROMIUM_ARGS, mainPageListening, qelWindowShown, recordingHome, sql, START_UP_MS, startProgram, stopProgram, waitFor,
  windowRecordingSkip,
} from './harness.mjs';

const program = process.env.QV_PROGRAM;
const testData = process.env.QV_TEST_DATA;
const closeWindow = process.env.QV_X_CLOSE_WINDOW;
const skip = windowRecordingSkip(program, closeWindow, testData);
const REFUSED = "Qel no longer accepts this window's address";
// The page's probes back off to 30 s; then the reload.
const kBackMs = 45_000;

let browser;
const homes = [];
const programs = [];

before(async () => {
  if (!skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
});
after(async () => {
  await browser?.close();
  for (const p of programs) await stopProgram(p);
  for (const home of homes) rmSync(home, { recursive: true, force: true });
});

// The program with its window on the display, once the page that the start-up guard leaves
// listens, and the address a tab opens it at: the data
// folder keeps the port and the main window's token.
async function windowProgram(paths, env) {
  const child = spawn(program, [], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, HOME: paths.home, XDG_DATA_HOME: path.join(paths.home, 'data'), QUORVANE_FORCED_ALIGN: '0', ...env },
  });
  programs.push(child);
  child.log = '';
  child.stderr.on('data', (chunk) => { child.log += chunk; });
  child.exited = new Promise((resolve) => child.once('exit', (code) => resolve({ code, at: Date.now() })));
  const running = () => {
    if (child.exitCode !== null || child.signalCode !== null) throw new Error(`the program ended (${child.exitCode ?? child.signalCode})`);
    if (child.log.includes('could not be opened; running headless')) throw new Error('the program could not open the display');
  };
  const withLog = (err) => {
    throw new Error(`${err.message}; the program wrote:\n${child.log}`);
  };
  await waitFor(() => running() || qelWindowShown(), 'the main window', START_UP_MS).catch(withLog);
  await waitFor(() => running() || mainPageListening(child.log), "the page after the start-up guard's pass", START_UP_MS)
    .catch(withLog);
  const port = readFileSync(path.join(paths.dataDir, 'bridge-port'), 'utf8').trim();
  const token = readFileSync(path.join(paths.dataDir, 'main-window-token'), 'utf8').trim();
  child.address = `http://127.0.0.1:${port}/#token=${token}`;
  child.withLog = withLog;
  return child;
}

// Closes the window as its close button does; resolves with when the program ended.
async function closeByWindow(child) {
  execFileSync(closeWindow, ['Qel']);
  const closedAt = Date.now();
  let timer;
  const ended = await Promise.race([child.exited, new Promise((resolve) => { timer = setTimeout(() => resolve(null), 60_000); })]);
  clearTimeout(timer);
  assert.ok(ended, `the program kept running after the close; it wrote:\n${child.log}`);
  return { closedAt, endedAt: ended.at };
}

async function tabOn(address) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(address);
  await page.waitForFunction(() => window.__QEL_REACT_BOOTED__ === true);
  return page;
}

// The tab after the program ended: not running, then back by itself at the next start.
async function tabSaysStoppedThenComesBack(page, paths) {
  const notice = page.getByRole('alert').filter({ hasText: 'Qel is not running' });
  await notice.waitFor({ timeout: 15_000 });
  assert.equal(await page.getByText(REFUSED).count(), 0, 'the tab was told its address was withdrawn');
  const again = await startProgram(program, paths.home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
  programs.push(again);
  await waitFor(async () => !(await notice.isVisible().catch(() => true)), 'the tab back by itself', kBackMs);
  assert.equal(await page.getByText(REFUSED).count(), 0);
  return again;
}

test('an idle window closed with a tab open ends the program and the tab hears it stop', { skip, timeout: 300_000 }, async () => {
  const paths = recordingHome(testData);
  homes.push(paths.home);
  const child = await windowProgram(paths, {});
  const page = await tabOn(child.address);
  const { closedAt, endedAt } = await closeByWindow(child);
  console.log(`# idle: the program ended ${endedAt - closedAt} ms after the close`);
  const again = await tabSaysStoppedThenComesBack(page, paths);
  await stopProgram(again);
  await page.close();
});

test('a window closed during the after-meeting work says so before it goes, and the next start finishes it', { skip, timeout: 420_000 }, async () => {
  const paths = recordingHome(testData);
  homes.push(paths.home);
  // Every encoder pass waits, as a large model's would take its time: the whole decode is long.
  const child = await windowProgram(paths, { QEL_ENCODER_PASS_DELAY_MS: '4000' });
  const page = await tabOn(child.address);
  writeFileSync(path.join(paths.controlDir, 'start.json'), '{}');
  let sessionId;
  await waitFor(() => ([sessionId] = sql(paths.dbPath, 'SELECT id FROM sessions')).length > 0, 'the session row', 60_000)
    .catch(child.withLog);
  const player = spawn('paplay', ['-d', 'meet', path.join(testData, 'speech-16k.wav')], { stdio: 'ignore' });
  await new Promise((resolve) => player.once('exit', resolve));
  writeFileSync(path.join(paths.controlDir, 'stop'), '');
  const short = sessionId.slice(0, 8);
  await waitFor(() => child.log.includes(`[final-repass] spawned for session ${short}`), 'the re-pass', 120_000).catch(child.withLog);

  const { closedAt, endedAt } = await closeByWindow(child);
  console.log(`# after-meeting work: the program ended ${endedAt - closedAt} ms after the close`);
  // The window held its word on the transcript for a while before it went.
  assert.ok(endedAt - closedAt >= 3500, `the window went after ${endedAt - closedAt} ms; the program wrote:\n${child.log}`);
  assert.match(child.log, /\[final-repass\] interrupted: .*; it is done again at the next start/);
  const again = await tabSaysStoppedThenComesBack(page, paths);
  await waitFor(() => again.log.includes(`[final-repass] spawned for session ${short}`), 'the re-pass at the next start', 120_000)
    .catch((err) => { throw new Error(`${err.message}; the next start wrote:\n${again.log}`); });
  await stopProgram(again);
  await page.close();
});
