// A data folder set up in one engine opens set up in the other: signed in, the first-run guide
// finished, a look and the permissions chosen in a Chromium tab, the program's own window engine
// (WebKitGTK, whose local storage is its own) opens on the Today view, not the guide, and the
// marks are in the data folder after a restart. The real program in headless mode.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { engines, shot, webkitSkip } from './engines.mjs';
import { coreInvoke, programSkip, startProgram, stopProgram } from './harness.mjs';

const program = process.env.QV_PROGRAM;
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'data-folder-marks');
const skip = programSkip(program) || webkitSkip();

let home;
let core;
let browsers;

before(async () => {
  if (skip) return;
  home = mkdtempSync(path.join(tmpdir(), 'qv-ui-marks-'));
  core = await startProgram(program, home);
  browsers = await engines();
});

after(async () => {
  await browsers?.close();
  if (core) await stopProgram(core);
  if (home) rmSync(home, { recursive: true, force: true });
});

// In the page: the Today view once it shows; otherwise, after a while, which first screen stayed.
// Before the token and the marks are read a fresh engine draws the first-run guide, so only a
// guide still there long after counts.
async function firstScreen() {
  const screen = () =>
    document.querySelector('section[aria-label="Today"]') ? 'today'
      : /Pick a look and feel|Just two permissions to start/.test(document.body.textContent) ? 'guide'
        : /Sign in to Qel/.test(document.body.textContent) ? 'sign-in' : 'nothing yet';
  return window.qv.until(() => screen() === 'today' && 'today', 'the Today view', 15000).catch(() => screen());
}

test('a data folder set up in a browser opens set up in the desktop window engine', { skip, timeout: 120_000 }, async () => {
  const tab = await browsers.openSignedIn('chromium', core.address, { width: 900, height: 700 });
  assert.equal(await tab.run(firstScreen), 'today');

  await stopProgram(core);
  core = await startProgram(program, home);
  const marks = JSON.parse((await coreInvoke(core.address, 'get_page_marks')).text);
  assert.deepEqual(marks, {
    'qel-onboarding-complete': 'true', 'quorvane.atmosphere': 'aurora', 'quorvane.perms.mic': 'granted', 'quorvane.perms.sysaudio': 'granted',
  });

  const window_ = await browsers.open('webkit', core.address, { width: 700, height: 700 });
  assert.equal(await window_.run(firstScreen), 'today', 'the desktop window engine opened on the first-run guide');
  await shot(artifacts, window_, 'today-700');
});
