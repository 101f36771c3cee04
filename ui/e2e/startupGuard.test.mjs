// The core's start-up guard script in headless Chromium on a page clock: what a blank page, a
// booting page, a booted page and a page with its own content show at 1 s and 8 s.
// QV_STARTUP_GUARD_SCRIPT names the script file (CTest sets it; the source tree's by default).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const scriptFile = process.env.QV_STARTUP_GUARD_SCRIPT ?? path.join(here, '../../src/main/startup_guard.js');
const artifacts = process.env.QV_E2E_ARTIFACTS ?? '/tmp';
const guard = readFileSync(scriptFile, 'utf8');

const SPLASH = '<div id="root"><main><div>Opening Qel...</div><div>Loading the local app shell.</div></main></div>';
const OPENING = 'Opening Qel...\nThe native app is loading the local document shell.';
const NOTICE = 'Qel could not finish opening\nThe packaged app shell did not start within 8 seconds. Quit Qel and ' +
  'install the latest download from Quorvane. If this screen appears again, send it to Quorvane so we can ' +
  'inspect the release build.';

let browser;

before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await browser?.close();
});

// A page with `body`, the guard evaluated in it at time 0, and the clock in the test's hands.
async function guarded(body) {
  const page = await browser.newPage({ viewport: { width: 900, height: 700 } });
  await page.clock.install({ time: 0 });
  await page.setContent(`<!doctype html><html><head><title>Qel</title></head><body>${body}</body></html>`);
  // Installed, the clock still runs with real time; paused, it moves only when told to.
  await page.clock.pauseAt(60_000);
  await page.evaluate(guard);
  return page;
}

const text = (page) => page.evaluate(() => document.body.innerText.trim());

test('a blank page shows the placeholder at 1 s and the notice at 8 s', async () => {
  const page = await guarded('');
  assert.equal(await page.evaluate(() => window.__QEL_STARTUP_GUARD__), true);
  await page.clock.runFor(999);
  assert.equal(await text(page), '');
  await page.clock.runFor(1);
  assert.equal(await text(page), OPENING);
  await page.screenshot({ path: path.join(artifacts, 'startup-guard-opening.png') });
  await page.clock.runFor(7000);
  assert.equal(await text(page), NOTICE);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).margin), '0px');
  await page.screenshot({ path: path.join(artifacts, 'startup-guard-notice.png') });
  await page.close();
});

test('a page showing its root is left alone at 1 s, and at 8 s once booted', async () => {
  const page = await guarded(SPLASH);
  await page.clock.runFor(1000);
  assert.equal(await text(page), 'Opening Qel...\nLoading the local app shell.');
  await page.evaluate(() => { window.__QEL_REACT_BOOTED__ = true; });
  await page.clock.runFor(7000);
  assert.equal(await text(page), 'Opening Qel...\nLoading the local app shell.');
  await page.close();
});

test('a page still loading the app shell at 8 s gets the notice', async () => {
  const page = await guarded(SPLASH);
  await page.clock.runFor(8000);
  assert.equal(await text(page), NOTICE);
  await page.close();
});

test('visible text without a root and without start-up text stays', async () => {
  const page = await guarded('<p>Meeting notes</p>');
  await page.clock.runFor(8000);
  assert.equal(await text(page), 'Meeting notes');
  await page.close();
});
