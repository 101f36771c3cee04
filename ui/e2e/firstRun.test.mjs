// From a fresh profile to the framed meetings view: the first-run guide, the permission probes
// on the private sound server's null sink, and the e-mail-code sign-in against a double of the
// account service that the real program hands the page as its base address. After a restart
// (the port and the browser profile kept) the page opens on the meetings directly.
// Skipped without QV_PROGRAM, chromium, the keyring test service or the sound server.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, programSkip, coreInvoke, startProgram, stopProgram } from './harness.mjs';
import { Onboarding } from './pages/onboarding.mjs';
import { ACCOUNT_PATHS, startAccountDouble } from './support/accountDouble.mjs';

const program = process.env.QV_PROGRAM;
const artifacts = process.env.QV_E2E_ARTIFACTS ?? tmpdir();
const skip = programSkip(program, { sound: true });

let home;
let profile;
let context;
let core;
let double;

before(async () => {
  if (skip) return;
  home = mkdtempSync(path.join(tmpdir(), 'qv-ui-first-run-'));
  profile = mkdtempSync(path.join(tmpdir(), 'qv-ui-first-run-chromium-'));
  double = await startAccountDouble();
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, args: CHROMIUM_ARGS, viewport: { width: 1280, height: 800 },
  });
});

after(async () => {
  await context?.close();
  if (core) await stopProgram(core);
  await double?.close();
  for (const dir of [home, profile]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const start = () => startProgram(program, home, { env: { VITE_QEL_API_BASE: double.url } });

// The keyring test service is shared: no sign-in left by another test may count as ours.
async function signedOut(address) {
  for (const command of ['clear_auth_token', 'clear_account_identity']) {
    const r = await coreInvoke(address, command);
    assert.ok(r.ok, `${command}: ${r.status} ${r.text}`);
  }
}

test('a fresh profile passes the guide and signs in, and a restart opens on the meetings', { skip }, async () => {
  core = await start();
  await signedOut(core.address);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(String(err)));
  await page.goto(core.address);
  const screen = new Onboarding(page);

  await screen.heading('Pick a look and feel.').waitFor();
  await screen.pickLook('Forest');
  assert.equal(await page.evaluate(() => localStorage.getItem('quorvane.atmosphere')), 'forest');
  await screen.readIntroduction();
  await screen.allowMicrophone();
  await screen.skipSystemAudio();
  await screen.finishGuide();

  await screen.sendCode('pat@example.com');
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'ui-sign-in-code.png') });
  await screen.enterCode('123456');
  const ms = await screen.timeToFrame(() => screen.signIn());
  await screen.today().waitFor();
  console.log(`# code submitted to framed view: ${ms.toFixed(0)} ms`);
  await page.screenshot({ path: path.join(artifacts, 'ui-framed-meetings.png') });

  assert.deepEqual(double.requests.map((r) => [r.path, r.body]), [
    [ACCOUNT_PATHS.personalSend, { email: 'pat@example.com', source: 'listener_app_personal' }],
    [ACCOUNT_PATHS.personalVerify, { email: 'pat@example.com', code: '123456' }],
  ]);
  assert.deepEqual(await page.evaluate(() => window.qelIpc.invoke('get_account_identity')),
    { mode: 'personal', email: 'pat@example.com', orgId: null, orgName: null });
  assert.deepEqual(problems, []);

  const port = new URL(core.address).port;
  await page.close();
  await stopProgram(core);
  core = await start();
  assert.equal(new URL(core.address).port, port);
  const again = await context.newPage();
  await again.goto(core.address);
  await new Onboarding(again).today().waitFor();
  await signedOut(core.address);
});
