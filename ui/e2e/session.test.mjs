// A recording driven from the page over the real bridge: the program in headless mode with the
// test sound server (its sink "meet" plays speech into the real loopgrab, the in-process
// microphone records "meet_mic") and the tiny whisper model. The page starts a session, reads
// the recording state, polls the transcript and stops; the session row is then ended and the
// audio buffer sealed.
//
// QV_PROGRAM names the built quorvane-listener, QV_TEST_DATA the generated test data; without a
// sound server (PULSE_SERVER) the test is skipped.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, startProgram, stopProgram } from './harness.mjs';

const program = process.env.QV_PROGRAM;
const data = process.env.QV_TEST_DATA;
const model = data && path.join(data, 'ggml-tiny-random.bin');
const speech = data && path.join(data, 'speech-16k.wav');
const skip = !program || !data
  ? 'QV_PROGRAM and QV_TEST_DATA are not set (CTest sets them)'
  : !process.env.PULSE_SERVER
    ? 'no sound server: PULSE_SERVER is unset'
    : !existsSync(model) || !existsSync(speech)
      ? `the tiny whisper model or the speech file is missing in ${data}: run make test-data`
      : !existsSync(CHROMIUM)
        ? `${CHROMIUM} is missing: install Debian's chromium package`
        : false;

let core;
let home;
let app;
let browser;
let page;

before(async () => {
  if (skip) return;
  home = mkdtempSync(path.join(tmpdir(), 'qv-ui-session-'));
  app = path.join(home, 'data', 'com.quorvane.listener');
  mkdirSync(path.join(app, 'models'), { recursive: true });
  symlinkSync(model, path.join(app, 'models', 'ggml-large-v3-turbo.bin'));
  // A copy outside the build folder, so no bundled model folder next to it is taken up; the
  // helpers stay the build's.
  const bin = path.join(home, 'bin');
  mkdirSync(bin);
  copyFileSync(program, path.join(bin, 'quorvane-listener'));
  symlinkSync(path.join(path.dirname(program), 'helpers'), path.join(bin, 'helpers'));

  // The model the data folder holds, the default decode lanes.
  delete process.env.QUORVANE_WHISPER_MODEL;
  delete process.env.QUORVANE_TURN_STREAM;
  core = await startProgram(path.join(bin, 'quorvane-listener'), home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
  page = await browser.newPage();
  await page.goto(core.address);
  // The page's boot restores a signed-in account (the test keyring may hold one), which moves
  // the active scope; sessions started before that would belong to the scope before it.
  await page.waitForFunction(() => window.__QEL_REACT_BOOTED__ === true && window.qelIpc !== undefined);
  await page.evaluate(() => window.qelIpc.invoke('get_auth_token').catch(() => null));
});

after(async () => {
  await browser?.close();
  if (core) await stopProgram(core);
  if (core?.log && process.env.QV_E2E_VERBOSE) console.log(core.log);
  if (home) rmSync(home, { recursive: true, force: true });
});

const invoke = (command, args = {}) =>
  page.evaluate(([c, a]) => window.qelIpc.invoke(c, a), [command, args]);

const waitFor = async (what, fn, ms) => {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}\n${core.log}`);
    await new Promise((r) => setTimeout(r, 250));
  }
};

let sessionId;

test('the page starts a recording, reads its state and polls its transcript', { skip }, async () => {
  sessionId = await invoke('start_session', { title: 'Bridge run', micMuted: false });
  assert.match(sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

  const state = await invoke('get_active_recording_state');
  assert.deepEqual(Object.keys(state), ['session_id', 'recording_state', 'started_at', 'elapsed_seconds', 'audio_saved',
    'mic_muted']);
  assert.equal(state.session_id, sessionId);
  assert.equal(state.recording_state, 'recording');
  assert.match(state.started_at, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.equal(state.elapsed_seconds, 0);
  assert.equal(state.audio_saved, true);
  assert.equal(state.mic_muted, false);
  assert.equal(await invoke('get_current_session_id'), sessionId);
  // The same session again answers at once, and leaves its microphone as it was.
  assert.equal(await invoke('start_existing_session', { sessionId }), sessionId);
  assert.equal((await invoke('get_active_recording_state')).mic_muted, false);

  await waitFor('capture of both lanes', () => core.log.includes('Audio capture started — mic: active, system: active'),
    20000);
  const player = spawn('paplay', ['-d', 'meet', speech], { stdio: 'ignore' });
  const played = new Promise((resolve) => player.once('exit', resolve));

  // The page's poll: rows after the last row id seen, each row once, ids ascending.
  let cursor = 0;
  const seen = [];
  const pollUntil = Date.now() + 12000;
  while (Date.now() < pollUntil) {
    const rows = await invoke('get_transcript_segments', { sessionId, afterRowId: cursor });
    assert.ok(Array.isArray(rows));
    for (const row of rows) {
      assert.ok(row.id > cursor, `row ${row.id} after cursor ${cursor}`);
      seen.push(row);
    }
    cursor = Math.max(cursor, ...rows.map((r) => r.id));
    await new Promise((r) => setTimeout(r, 500));
  }
  await played;
  // Two seconds of the system lane (16 kHz float samples) appended to its lane file.
  const lane = path.join(app, 'audio_buffer', sessionId, '1.lane');
  await waitFor('system audio on disk', () => existsSync(lane) && statSync(lane).size >= 2 * 16000 * 4, 20000);
  const whole = await invoke('get_session_transcript', { sessionId });
  assert.ok(whole.length >= seen.length);
  console.log(`# ${seen.length} rows polled while recording`);
});

test('stopping from the page ends the session and seals its audio buffer', { skip }, async () => {
  assert.ok(sessionId, 'a session was started');
  assert.equal(await invoke('stop_session'), null);
  const state = await invoke('get_active_recording_state');
  assert.deepEqual(state, { session_id: null, recording_state: 'idle', started_at: null, elapsed_seconds: 0, audio_saved: true,
    mic_muted: false });
  // A second stop finds nothing recording.
  assert.equal(await invoke('stop_session'), null);

  const info = await waitFor('the ended row', async () => {
    const row = await invoke('get_session_info', { sessionId });
    return row?.ended_at ? row : null;
  }, 20000);
  assert.equal(info.title, 'Bridge run');
  assert.equal(typeof info.total_segments, 'number');
  const marker = path.join(app, 'audio_buffer', sessionId, '.complete');
  const t0 = Date.now();
  await waitFor('the .complete marker', () => existsSync(marker), 150000);
  console.log(`# marker after ${Date.now() - t0} ms`);
  assert.match(readFileSync(marker, 'utf8').trim(), /^\d+\.\d{3}$/);
});
