// A newcomer's first hour as one road through the real program in headless mode: a fresh data
// folder and browser at 1280 x 800, the first-run guide, sign-in against the account double that
// the program hands the page, Meet Now on the private sound server with the tiny whisper model,
// focus mode and its end, End, and the meeting's detail. The page's console must hold no error,
// and once the heads-up cards window has been told it is closed no request of any window may be
// answered 401. Screenshots of the welcome poster, the home, the live view and the detail go to
// QV_E2E_ARTIFACTS (the build's test-artifacts), their paths printed.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import {
  CHROMIUM, CHROMIUM_ARGS, coreInvoke, readAddress, recordingHome, recordingSkip, sql, startProgram, stopProgram, waitFor,
} from './harness.mjs';
import { MainWindow } from './pages/mainWindow.mjs';
import { MeetingsPages } from './pages/meetings.mjs';
import { Onboarding } from './pages/onboarding.mjs';
import { HudCardsWindow } from './pages/secondaryWindows.mjs';
import { startAccountDouble } from './support/accountDouble.mjs';

const program = process.env.QV_PROGRAM;
const testData = process.env.QV_TEST_DATA;
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'newcomer');
const skip = recordingSkip(program, testData);
// The cards window polls every 2 s: three periods show that it stopped.
const kQuietMs = 6000;
const kResourceLine = /^Failed to load resource: the server responded with a status of \d+/;

// The core's error answers this road may meet: the root asks for the device token before anyone
// has signed in, the model work finds no local model (a newcomer has placed none), and commands
// of views that are not built yet answer so.
function expectedFailure({ command, status, text }) {
  if (command === 'get_auth_token' && status === 404 && text === 'No local Qel account is active.') return true;
  if (status === 404 && text.startsWith('No AI model found')) return true;
  return status === 500 && text === `Command not implemented yet: ${command}`;
}

let paths;
let double;
let browser;
let core;

before(async () => {
  if (skip) return;
  paths = recordingHome(testData);
  double = await startAccountDouble();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  if (core) await stopProgram(core);
  await double?.close();
  if (paths) rmSync(paths.home, { recursive: true, force: true });
});

async function screenshot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  const file = path.join(artifacts, name);
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await page.screenshot({ path: file });
  console.log(`# screenshot: ${file}`);
}

test('a newcomer signs in, meets, focuses and reads the meeting back with a clean console', { skip }, async () => {
  core = await startProgram(program, paths.home, { env: { VITE_QEL_API_BASE: double.url, QUORVANE_FORCED_ALIGN: '0' } });
  const origin = new URL(core.address).origin;
  // The keyring test service is shared: no sign-in left by another test may count as ours.
  for (const command of ['clear_auth_token', 'clear_account_identity']) {
    const r = await coreInvoke(core.address, command);
    assert.ok(r.ok, `${command}: ${r.status} ${r.text}`);
  }

  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const consoleErrors = [];
  const refused = [];
  const failedCommands = [];
  // Chromium writes a console line for every command the core answers with an error status;
  // those answers are checked one by one below, so only the page's own errors count here.
  context.on('console', (message) => {
    if (message.type() !== 'error') return;
    if (kResourceLine.test(message.text()) && new URL(message.location().url || origin).pathname.startsWith('/ipc/')) return;
    consoleErrors.push(`${message.page()?.url() ?? ''}: ${message.text()}`);
  });
  const page = await context.newPage();
  context.on('response', async (response) => {
    if (response.ok() || !response.url().startsWith(origin)) return;
    const at = Date.now();
    const main = response.frame()?.page() === page;
    if (response.status() === 401) refused.push({ window: main ? 'main' : 'other', url: response.url(), at });
    const command = /\/ipc\/([^?]+)$/.exec(new URL(response.url()).pathname)?.[1];
    if (command) failedCommands.push({ command, status: response.status(), text: await response.text().catch(() => '') });
  });
  page.on('pageerror', (err) => consoleErrors.push(`uncaught: ${err}`));
  const main = new MainWindow(page);
  const screen = new Onboarding(page);
  await page.goto(core.address);

  await screen.heading('Pick a look and feel.').waitFor();
  await screen.pickLook('Aurora');
  await screen.button('Begin →').waitFor();
  // The poster's type is the page's own font, not whatever sans the system has.
  assert.ok(await page.evaluate(() => document.fonts.load('800 72px Inter').then((f) => f.length > 0)), 'Inter is served');
  await screenshot(page, 'welcome-poster.png');
  await screen.readIntroduction();
  await screen.allowMicrophone();
  await screen.skipSystemAudio();
  await screen.finishGuide();
  await screen.sendCode('pat@example.com');
  await screen.enterCode('123456');
  await screen.signIn();
  await screen.today().waitFor();
  await screenshot(page, 'home.png');

  // "+ New meeting" stays on one line.
  const newMeeting = screen.today().getByRole('button', { name: 'New meeting', exact: true });
  const box = await newMeeting.boundingBox();
  const lineHeight = await newMeeting.evaluate((el) => parseFloat(getComputedStyle(el).lineHeight));
  assert.ok(box.height < lineHeight * 2, `"+ New meeting" wraps: ${box.height} px high`);

  await main.meetNow().click();
  await main.liveCaption().waitFor();
  // The rail's label under the pointer goes with the press: nothing covers the LIVE caption.
  await page.getByRole('tooltip').waitFor({ state: 'detached' });
  const sessionId = JSON.parse((await main.answerTo('start_session')).text);
  await screenshot(page, 'live-view.png');

  const cardsLine = readAddress(core, /^Window hud-cards: (http:\/\/127\.0\.0\.1:\d+\/\S+)$/m, 'quorvane-listener');
  await page.getByRole('button', { name: 'Focus' }).click();
  const cardsPage = await context.newPage();
  await cardsPage.setViewportSize({ width: 520, height: 480 });
  await cardsPage.goto(await cardsLine);
  const cards = new HudCardsWindow(cardsPage);
  await cards.live().waitFor();
  await cardsPage.getByTitle('Open the full app — return from HUD mode').click();
  await cardsPage.getByRole('status').filter({ hasText: 'This window was closed by Qel.' }).waitFor();
  const told = Date.now();
  await new Promise((resolve) => setTimeout(resolve, kQuietMs));
  assert.deepEqual(refused.filter((r) => r.at >= told), [], 'no 401 once the cards window knows it is closed');

  await main.endButton().click();
  await waitFor(() => sql(paths.dbPath, `SELECT ended_at FROM sessions WHERE id = '${sessionId}' AND ended_at IS NOT NULL`).length,
    'the meeting ended', 30000);
  const meetings = new MeetingsPages(page);
  await meetings.railToday().click();
  // The list column, newest first: the meeting just recorded.
  await meetings.cards().first().click();
  await meetings.detailWhen().waitFor();
  assert.doesNotMatch(await meetings.detailWhen().textContent(), /· 0m$/, 'a recorded meeting is not 0 minutes long');
  await screenshot(page, 'meeting-detail.png');

  assert.deepEqual(consoleErrors, []);
  assert.deepEqual(failedCommands.filter((f) => f.status !== 401 && !expectedFailure(f)), []);
  const notBuilt = [...new Set(failedCommands.filter((f) => f.status === 500).map((f) => f.command))];
  if (notBuilt.length) console.log(`# commands not built yet on this road: ${notBuilt.join(', ')}`);
  assert.deepEqual(refused.filter((r) => r.window === 'main'), [], 'the main window was never refused');
  assert.doesNotMatch(core.log, /main webview window was not found/);
  await context.close();
});
