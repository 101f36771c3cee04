// Without a speech model, in both engines (Chromium and WebKitGTK) against the real program in
// headless mode on the private sound server: a start keeps the core's sentence and the page adds
// the file names and the folder they go in; Settings → AI → Meeting transcription says the same.
// Then the generated tiny model is placed under the approved name while the program runs, and the
// next start records, with no restart, and Settings offers the model.
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { engineNames, engines, shot } from './engines.mjs';
import { recordingSkip, startProgram, stopProgram } from './harness.mjs';

const program = process.env.QV_PROGRAM;
const testData = process.env.QV_TEST_DATA;
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'speech-model-missing');
const skip = recordingSkip(program, testData);
const kSentence = 'No approved whisper model available. Install large-v3-turbo or distil-large-v3.5.';

let home;
let core;
let browsers;
const modelsDir = () => path.join(home, 'data', 'com.quorvane.listener', 'models');

before(async () => {
  if (skip) return;
  home = mkdtempSync(path.join(tmpdir(), 'qv-ui-no-speech-'));
  core = await startProgram(program, home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
  browsers = await engines();
});

after(async () => {
  await browsers?.close();
  if (core) await stopProgram(core);
  if (home) rmSync(home, { recursive: true, force: true });
});

const rail = (name) => `nav[aria-label="Main"] button[aria-label="${name}"]`;

// In the page: Meet Now, and the live view's failure once it reads `want` (or what it read last).
async function startFailure(want) {
  await window.qv.click('nav[aria-label="Main"] button[aria-label="Meet Now"]');
  const alert = await window.qv.find('header[aria-label="Meeting controls"] [role="alert"]');
  await window.qv.until(() => window.qv.textOf(alert) === want, 'the whole failure', 5000).catch(() => undefined);
  return window.qv.textOf(alert);
}

// In the page: Settings → AI, and what its Meeting transcription section shows once it shows
// `want` (or what it showed last: the models and the folder are read as Settings opens).
async function transcriptionSection(settings, today, want) {
  // Away first, so the AI tab opens afresh and reads the models again.
  await window.qv.click(today);
  await window.qv.find('section[aria-label="Today"]');
  await window.qv.click(settings);
  await window.qv.click('[role="tab"]', /^AI$/);
  const read = () => {
    const status = document.querySelector('[role="status"][aria-label="Speech model"]');
    const select = [...document.querySelectorAll('label')].find((l) => l.textContent.startsWith('Active model'))?.querySelector('select');
    return { status: status ? window.qv.textOf(status) : null, options: select ? [...select.options].map((o) => o.value) : null };
  };
  await window.qv.until(() => JSON.stringify(read()) === JSON.stringify(want), 'the Meeting transcription section', 5000).catch(() => undefined);
  return read();
}

// In the page: Meet Now records; End stops it again.
async function recordAndEnd() {
  await window.qv.click('nav[aria-label="Main"] button[aria-label="Meet Now"]');
  await window.qv.find('span, div, p', /^● LIVE · /);
  await window.qv.click('button', /^End$/);
  await window.qv.find('button', /^Start Listening$/);
}

test('without a speech model the page says which file goes where, and a file placed meanwhile records', { skip, timeout: 240_000 }, async () => {
  const names = engineNames();
  const pages = {};
  const help = `Place ggml-large-v3-turbo.bin (preferred) or ggml-distil-large-v3.5.bin in ${modelsDir()}. The next start uses it; no restart is needed.`;
  for (const name of names) {
    const page = await browsers.openSignedIn(name, core.address, { width: 700, height: 700 });
    pages[name] = page;

    const failure = await page.run(startFailure, `${kSentence} ${help}`);
    assert.equal(failure, `${kSentence} ${help}`, `${name}: the live view`);
    await shot(artifacts, page, 'live-no-speech-model-700');
    const without = { status: `${kSentence} ${help}`, options: null };
    assert.deepEqual(await page.run(transcriptionSection, rail('Settings'), rail('Today'), without), without, `${name}: Settings → AI`);
    await shot(artifacts, page, 'settings-ai-no-speech-model-700');
  }

  copyFileSync(path.join(testData, 'ggml-tiny-random.bin'), path.join(modelsDir(), 'ggml-large-v3-turbo.bin'));
  for (const name of names) {
    const page = pages[name];
    const placed = { status: null, options: ['large-v3-turbo'] };
    assert.deepEqual(await page.run(transcriptionSection, rail('Settings'), rail('Today'), placed), placed,
      `${name}: Settings → AI once the file is there`);
    await page.run(async (today) => window.qv.click(today), rail('Today'));
    await page.run(recordAndEnd);
  }
});
