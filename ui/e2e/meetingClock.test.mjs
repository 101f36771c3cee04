// One meeting clock in every tab: a meeting started in one Chromium tab, then opened in a second
// tab of each engine (Chromium and WebKitGTK) from the meeting list's "Live" entry, again after a
// reload, and in the first tab after its reload; every clock reads the time the core has
// recorded (get_active_recording_state's elapsed_seconds), never a clock started when the view
// opened. The real program in headless mode on the private sound server with the tiny model.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { engineNames, engines, shot } from './engines.mjs';
import { coreInvoke, recordingHome, recordingSkip, startProgram, stopProgram } from './harness.mjs';

const program = process.env.QV_PROGRAM;
const testData = process.env.QV_TEST_DATA;
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'meeting-clock');
const skip = recordingSkip(program, testData);
// How old the meeting is before the other tabs open it: far more than a clock started there
// could show by the time it is read.
const kMeetingAgeMs = 12_000;
// A clock that follows the core may be behind by the second it has not ticked yet and the time
// between the core's answer and the clock's reading.
const kSlackSeconds = 3;

let paths;
let core;
let browsers;

before(async () => {
  if (skip) return;
  paths = recordingHome(testData);
  core = await startProgram(program, paths.home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
  browsers = await engines();
});

after(async () => {
  await browsers?.close();
  if (core) await stopProgram(core);
  if (paths) rmSync(paths.home, { recursive: true, force: true });
});

// In the page: the shown clock in seconds, read once the live view shows one.
async function clockSeconds() {
  const el = await window.qv.find('[aria-label="Elapsed time"]');
  const [h, m, s] = window.qv.textOf(el).split(':').map(Number);
  return h * 3600 + m * 60 + s;
}

// In the page: from the Today view, the meeting list's "Live" entry of the running meeting.
async function openFromListLive() {
  await window.qv.click('nav[aria-label="Main"] button[aria-label="Today"]');
  // A narrow window folds the list away (once it has measured itself) until it is asked for.
  const live = await window.qv.until(() => {
    document.querySelector('button[aria-label="Show meeting list"]')?.click();
    return window.qv.all('[aria-label="Meeting list"] button', /^Live$/)[0];
  }, 'the list\'s Live entry');
  live.click();
  await window.qv.find('[aria-label="Elapsed time"]');
}

// In the page: Meet Now while a meeting records goes back to it.
async function openFromMeetNow() {
  await window.qv.click('nav[aria-label="Main"] button[aria-label="Meet Now"]');
  await window.qv.find('[aria-label="Elapsed time"]');
}

// The one meeting of the test, as the core first reported it.
let meetingId = null;

// The time the core has recorded of the meeting; it must still be the first one: a tab that ended
// it and started another would show a young meeting's time as right.
async function coreElapsed() {
  const answer = await coreInvoke(core.address, 'get_active_recording_state');
  assert.equal(answer.status, 200, answer.text);
  const state = JSON.parse(answer.text);
  assert.equal(state.recording_state, 'recording');
  meetingId ??= state.session_id;
  assert.equal(state.session_id, meetingId, 'the meeting was ended and another one started');
  return state.elapsed_seconds;
}

async function assertFollowsCore(engine, what) {
  // Read between two answers of the core, so the clock is judged against the time around it.
  const before = await coreElapsed();
  const shown = await engine.run(clockSeconds);
  const later = await coreElapsed();
  assert.ok(shown >= before - kSlackSeconds && shown <= later + kSlackSeconds,
    `${engine.name}, ${what}: the clock shows ${shown} s while the core has recorded ${before}–${later} s`);
}

const signedInPage = (name) => browsers.openSignedIn(name, core.address, { width: 900, height: 700 });

test('every tab shows the meeting time the core recorded, from any entry and after a reload', { skip, timeout: 240_000 }, async () => {
  const first = await signedInPage('chromium');
  await first.run(async () => {
    const dismiss = document.querySelector('button[aria-label="Dismiss warning"]');
    if (dismiss) dismiss.click();
  });
  await first.run(openFromMeetNow);
  await new Promise((resolve) => setTimeout(resolve, kMeetingAgeMs));
  await assertFollowsCore(first, 'the tab that started the meeting');

  for (const name of engineNames()) {
    const second = await signedInPage(name);
    await second.run(openFromListLive);
    assert.ok((await coreElapsed()) >= kMeetingAgeMs / 1000);
    await assertFollowsCore(second, 'a second tab opened from the list\'s Live entry');
    await shot(artifacts, second, 'live-from-list');

    await browsers.reload(second);
    await second.run(openFromListLive);
    await assertFollowsCore(second, 'the second tab reloaded, opened from the list');
    await browsers.reload(second);
    await second.run(openFromMeetNow);
    await assertFollowsCore(second, 'the second tab reloaded, opened through Meet Now');
  }

  await browsers.reload(first);
  await first.run(openFromMeetNow);
  await assertFollowsCore(first, 'the first tab after a reload');
  await first.run(async () => window.qv.click('button', /^End$/));
});
