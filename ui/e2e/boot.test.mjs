// The real program in headless mode with the built page in headless Chromium: the main window
// boots through the bridge, and its files (fonts, brand pictures) are served under their names.
// QV_PROGRAM names the quorvane-listener binary; without it the test is skipped.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, startProgram, stopProgram } from './harness.mjs';
import { FirstScreen } from './pages/firstScreen.mjs';

const program = process.env.QV_PROGRAM;
const artifacts = process.env.QV_E2E_ARTIFACTS ?? tmpdir();
const skip = !program
  ? 'QV_PROGRAM is not set (CTest sets it to the built quorvane-listener)'
  : !existsSync(CHROMIUM)
    ? `${CHROMIUM} is missing: install Debian's chromium package`
    : false;

let core;
let home;
let address;
let browser;

before(async () => {
  if (skip) return;
  home = mkdtempSync(path.join(tmpdir(), 'qv-ui-e2e-'));
  core = await startProgram(program, home, { passStderr: true });
  address = core.address;
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  if (core) await stopProgram(core);
  if (home) rmSync(home, { recursive: true, force: true });
});

test('the main window boots through the bridge into its first screen', { skip }, async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const problems = [];
  page.on('pageerror', (err) => problems.push(String(err)));
  const refusedCommands = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    // A command the core refuses or has not built yet is the page's to handle: the browser
    // still reports the failed request.
    const url = msg.location()?.url ?? '';
    if (msg.text().startsWith('Failed to load resource') && new URL(url, address).pathname.startsWith('/ipc/')) {
      refusedCommands.push(url);
      return;
    }
    problems.push(msg.text());
  });
  await page.addInitScript(() => {
    window.__policyViolations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__policyViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });

  const screen = new FirstScreen(page);
  await screen.install();
  await page.goto(address);
  const ms = await screen.interactiveAt();
  const { script, parsed } = await screen.loadTimes();
  console.log(`# first screen interactive ${ms.toFixed(0)} ms after navigation start ` +
    `(script received at ${script.toFixed(0)} ms, document ready at ${parsed.toFixed(0)} ms)`);

  assert.equal(await screen.splash().count(), 0);
  assert.equal(await page.title(), 'Qel');
  // The look was applied before the first render.
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-app-theme')), 'light');

  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'ui-first-screen.png') });

  assert.equal(await screen.decodedWidth('/brand/qel/animations/presence-v1/backed-webp/qel_thinking.webp'), 360);
  assert.equal(await screen.decodedWidth('/brand/qel/animations/presence-v1/transparent-webp/qel_speaker_identification_named_demo.webp'), 520);
  assert.equal(await screen.decodedWidth('/brand/qel/a13-11-v4-character/qel-a13-11-v4-app-icon-64.png'), 64);
  assert.equal(await screen.decodedWidth('/logo.png'), 640);
  assert.equal(await screen.fontLoaded('16px Spectral'), true);
  assert.equal(await screen.fontLoaded('italic 500 16px Spectral'), true);
  assert.equal(await screen.fontLoaded('16px "Special Elite"'), true);
  assert.equal(await screen.fontLoaded('700 16px Caveat'), true);

  // The light set, with the first-run guide's preselected look (aurora) applied over it, then a
  // stored dark mode with an atmosphere applied before the first render: the palette wins where
  // it maps a variable, the style sheet's set elsewhere.
  assert.deepEqual(await screen.rootVariables(['--bg-base', '--danger', '--app-zoom']),
    { '--bg-base': '#edf4ef', '--danger': '#dc2626', '--app-zoom': '1' });
  assert.deepEqual(await page.evaluate(() => window.__policyViolations), []);
  await page.evaluate(() => {
    localStorage.setItem('quorvane-theme', 'dark');
    localStorage.setItem('quorvane.atmosphere', 'forest');
  });
  await page.reload();
  await screen.firstView().waitFor();
  assert.deepEqual(await screen.rootVariables(['--bg-base', '--danger', '--bg-surface', '--shadow-sm']),
    { '--bg-base': '#121b17', '--danger': '#ef4444', '--bg-surface': '#1b2722', '--shadow-sm': '0 1px 3px #0006' });

  // Reduced motion from the system: glass turns solid and still.
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.deepEqual(await screen.probe('glass-card', ['backdrop-filter', 'background-color', 'transition-duration']),
    { 'backdrop-filter': 'none', 'background-color': 'rgb(27, 39, 34)', 'transition-duration': '0s' });

  assert.deepEqual(await page.evaluate(() => window.__policyViolations), []);
  assert.deepEqual(problems, []);
  const refused = [...new Set(refusedCommands.map((url) => new URL(url, address).pathname))];
  if (refused.length > 0) console.log(`# commands the core refused at start: ${refused.join(' ')}`);
});
