// A stored meeting in both engines (Chromium and WebKitGTK) against the real program in headless
// mode: its transcript opens in its detail with the labels the database holds, a speaker renamed
// there reaches the database, and the new name is drawn after the program restarts; then, with no
// language model installed, "Regenerate notes" shows the core's reason beside the button.
// The meeting is written with sqlite3 as the final pass leaves one: ended, with final labels.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { engineNames, engines, shot } from './engines.mjs';
import { insertSegment, ownProgramCopy, programSkip, sql, startProgram, stopProgram } from './harness.mjs';

const program = process.env.QV_PROGRAM;
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'stored-meeting');
const skip = programSkip(program);
const kEmail = 'pat@example.com';
const kTitle = 'Renewal call with Globex';
const kSession = 'stored-renewal';

let home;
let copy;
let core;
let browsers;
const dataDir = () => path.join(home, 'data', 'com.quorvane.listener');
const dbPath = () => path.join(dataDir(), 'listener.db');

before(async () => {
  if (skip) return;
  home = mkdtempSync(path.join(tmpdir(), 'qv-ui-stored-'));
  // A folder of its own: no language-model folder lies beside the program.
  copy = ownProgramCopy(program, home);
  core = await startProgram(copy, home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
  browsers = await engines();
});

after(async () => {
  await browsers?.close();
  if (core) await stopProgram(core);
  if (home) rmSync(home, { recursive: true, force: true });
});

async function restart() {
  await stopProgram(core);
  core = await startProgram(copy, home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
}

function seedMeeting() {
  const scope = `account:${createHash('sha256').update(kEmail).digest('hex')}`;
  sql(dbPath(), `INSERT INTO sessions (id, title, started_at, ended_at, total_segments, local_scope)
                 VALUES ('${kSession}', '${kTitle}', datetime('now', '-40 minutes'), datetime('now', '-10 minutes'), 4, '${scope}')`);
  const lines = [
    ['You', 0, 'microphone', 'Thanks for joining, shall we start with the exit clause?'],
    ['Speaker 1', 1, 'system', 'Yes. Globex wants ninety days instead of thirty.'],
    ['You', 0, 'microphone', 'Ninety is fine if the price holds for two years.'],
    ['Speaker 1', 1, 'system', 'I will take that back to procurement.'],
  ];
  lines.forEach(([speaker, index, source, text], i) =>
    insertSegment(dbPath(), kSession, { seq: i + 1, text, start: i * 5, speaker, index, source }));
}

const storedSpeakers = (index) => sql(dbPath(), `SELECT DISTINCT speaker FROM segments WHERE session_id = '${kSession}' AND speaker_index = ${index}`);

// In the page: the stored meeting's detail from the Today view's "Recently closed" list, then its
// Transcript tab. Resolves what the blocks say of their speakers and whether anything on the tab
// still calls a label pending.
async function openTranscript(title) {
  await window.qv.click('nav[aria-label="Main"] button[aria-label="Today"]');
  await window.qv.click('section[aria-label="Recently closed"] button', title);
  await window.qv.find('[data-testid="meeting-when"]');
  await window.qv.click('[role="tab"]', /^Transcript$/);
  await window.qv.find('section[aria-label="Transcript"] [data-block-speaker]');
  const tab = document.querySelector('section[aria-label="Transcript"]');
  return {
    speakers: [...tab.querySelectorAll('[data-block-speaker]')].map((el) => el.getAttribute('data-block-speaker')),
    pending: /pending|\?\?/.test(tab.textContent),
  };
}

// In the page: renames the speaker shown as `from` on the open Transcript tab.
async function renameSpeaker(from, to) {
  await window.qv.click(`button[aria-label="Rename ${from}"]`);
  await window.qv.type(`input[aria-label="New name for ${from}"]`, to);
  await window.qv.press(`input[aria-label="New name for ${from}"]`, 'Enter');
  await window.qv.find(`button[aria-label="Rename ${to}"]`);
}

// In the page: opens the stored meeting, presses "Regenerate notes" and resolves the failure shown.
async function regenerateFailure(title) {
  await window.qv.click('nav[aria-label="Main"] button[aria-label="Today"]');
  await window.qv.click('section[aria-label="Recently closed"] button', title);
  await window.qv.click('button', /^Regenerate notes$/);
  const alert = await window.qv.find('[role="alert"]');
  return window.qv.textOf(alert);
}

const signedInPage = (name, size) => browsers.openSignedIn(name, core.address, size, kEmail);

test('a stored meeting\'s speakers are named in its transcript, and the names are drawn after a restart', { skip, timeout: 240_000 }, async () => {
  const names = engineNames();
  const pages = {};
  for (const name of names) pages[name] = await signedInPage(name, { width: 1280, height: 800 });
  seedMeeting();

  let shownAs = 'Speaker 1';
  for (const [n, name] of names.entries()) {
    const page = pages[name];
    await browsers.reload(page);
    const before = await page.run(openTranscript, kTitle);
    assert.deepEqual(before.speakers, ['You', shownAs, 'You', shownAs], `${name}: the labels the database holds`);
    assert.equal(before.pending, false, `${name}: a final label is called pending`);

    const next = ['Dana Lee', 'Dana Whitfield'][n];
    await page.run(renameSpeaker, shownAs, next);
    assert.deepEqual(storedSpeakers(1), [next], `${name}: the rename reached the database`);
    assert.deepEqual(storedSpeakers(0), ['You']);

    await restart();
    await browsers.reload(page);
    const after = await page.run(openTranscript, kTitle);
    assert.deepEqual(after.speakers, ['You', next, 'You', next], `${name}: the name drawn after a restart`);
    shownAs = next;
  }

  for (const name of names) {
    const page = pages[name];
    await page.resize(700, 700);
    await browsers.reload(page);
    await page.run(openTranscript, kTitle);
    await shot(artifacts, page, 'transcript-700');
  }
});

test('a regeneration without a language model says why beside the button', { skip, timeout: 120_000 }, async () => {
  for (const name of engineNames()) {
    const page = await signedInPage(name, { width: 700, height: 700 });
    const shown = await page.run(regenerateFailure, kTitle);
    assert.match(shown, /^No AI model found\. Place a \.gguf file in .*llm-models/, `${name}: ${shown}`);
    await shot(artifacts, page, 'regenerate-failed-700');
  }
});
