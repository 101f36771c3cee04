// The layout test in the program's own window engine: the page of the real program in WebKitGTK
// (qv_webkit_page on a virtual X server, as the program's window draws it) at the window's
// default 900 x 700 and then 700 px wide: the home, a stored meeting, Settings, the notebook, the
// calendar's week, and the live view while recording. Nothing may scroll sideways or paint past
// its view, and the view keeps room to read (layoutFaults.mjs). Screenshots of each go to
// QV_E2E_ARTIFACTS/layout-webkit.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { insertSegment, recordingHome, recordingSkip, signInInPage, sql, startProgram, stopProgram } from './harness.mjs';
import { layoutFaults } from './layoutFaults.mjs';
import { WebKitPage } from './webkitPage.mjs';

const program = process.env.QV_PROGRAM;
const testData = process.env.QV_TEST_DATA;
const driver = process.env.QV_WEBKIT_PAGE;
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'layout-webkit');
const skip = !process.env.DISPLAY ? 'no X server here' : !driver ? 'QV_WEBKIT_PAGE is set by CTest' : recordingSkip(program, testData);
const kSizes = [{ width: 900, height: 700 }, { width: 700, height: 700 }];
const kMinViewWidth = 440;

let paths;
let core;
let page;

before(() => {
  if (skip) return;
  paths = recordingHome(testData);
});

after(async () => {
  await page?.close();
  if (core) await stopProgram(core);
  if (paths) rmSync(paths.home, { recursive: true, force: true });
});

// In the page: waits until `selector` (or, with `text`, an element of it holding that text) is
// there; then clicks it when asked.
async function inPage(selector, { text = null, click = false, ms = 20000 } = {}) {
  const end = Date.now() + ms;
  for (;;) {
    const found = [...document.querySelectorAll(selector)].find((el) => text === null || (el.textContent ?? '').includes(text));
    if (found) {
      if (click) found.click();
      return true;
    }
    if (Date.now() > end) throw new Error(`no ${selector}${text ? ` with "${text}"` : ''}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function load(size) {
  await page.send({ op: 'open', url: core.address, width: size.width, height: size.height });
  await page.run(async () => {
    for (let n = 0; n < 400 && !(window.__QEL_REACT_BOOTED__ === true && window.qelIpc); n++) await new Promise((r) => setTimeout(r, 50));
  });
}

async function check(what) {
  await new Promise((resolve) => setTimeout(resolve, 500));   // the view's entering spring
  mkdirSync(artifacts, { recursive: true });
  const file = path.join(artifacts, `${what.replaceAll(' ', '-')}.png`);
  await page.screenshot(file);
  console.log(`# screenshot: ${file}`);
  const faults = await page.run(layoutFaults, kMinViewWidth);
  assert.deepEqual(faults, [], `${what}: ${faults.join('; ')}`);
}

const railButton = (name) => `nav[aria-label="Main"] button[aria-label="${name}"]`;

test('every view fits the window in WebKitGTK at 900 x 700 and at 700 px wide', { skip, timeout: 240_000 }, async () => {
  core = await startProgram(program, paths.home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
  page = await WebKitPage.open(driver, 'about:blank', kSizes[0]);
  await load(kSizes[0]);
  await page.run(signInInPage, 'pat@example.com');
  const prepId = await page.run(async () => window.qelIpc.invoke('create_meeting_prep', { title: 'Acme renewal with the procurement team' }));
  const scope = sql(paths.dbPath, `SELECT local_scope FROM meeting_prep WHERE id = '${prepId}'`)[0];
  sql(paths.dbPath, `INSERT INTO sessions (id, title, started_at, ended_at, total_segments, local_scope)
                     VALUES ('wk-meeting', 'Acme renewal with the procurement team', datetime('now', '-50 minutes'),
                             datetime('now', '-8 minutes'), 3, '${scope}')`);
  for (let i = 0; i < 3; i++)
    insertSegment(paths.dbPath, 'wk-meeting', { seq: i, text: `We agreed on point ${i + 1} of the renewal.`, start: i * 4 });

  for (const size of kSizes) {
    const tag = `${size.width}x${size.height}`;
    // A window opened at this size: the chat panel takes its first width from the window.
    await load(size);
    await page.run(inPage, 'section[aria-label="Today"]');
    await page.run(async () => {
      const dismiss = document.querySelector('button[aria-label="Dismiss warning"]');
      if (dismiss) dismiss.click();
    });
    await check(`home ${tag}`);
    await page.run(inPage, 'section[aria-label="Recently closed"] button', { text: 'Acme renewal', click: true });
    await page.run(inPage, '[data-testid="meeting-when"]');
    await check(`meeting ${tag}`);
    await page.run(inPage, railButton('Settings'), { click: true });
    await page.run(inPage, 'section[aria-label="Settings"]');
    await check(`settings ${tag}`);
    await page.run(inPage, railButton('Notes'), { click: true });
    await page.run(inPage, '[role="tree"][aria-label="Notebook"]');
    await check(`notebook ${tag}`);
    await page.run(inPage, railButton('Meetings'), { click: true });
    await page.run(inPage, '[data-testid="week-day"]');
    await check(`calendar ${tag}`);
  }

  // The live view, recording, at both sizes.
  await page.run(inPage, railButton('Meet Now'), { click: true });
  await page.run(inPage, 'span, div, p', { text: '● LIVE' });
  for (const size of kSizes) {
    await page.resize(size.width, size.height);
    await check(`live ${size.width}x${size.height}`);
  }
  await page.run(() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'End')?.click());
  await page.run(inPage, 'button', { text: 'Start Listening' });
});
