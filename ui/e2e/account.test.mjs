// Sign-in as the page hands it to the core: the real program in headless mode on the keyring
// test service's bus, the main window in headless Chromium storing an account through
// window.qelIpc (ui/src/ipc.ts). After a restart the core answers the token and the identity
// from the keyring; no file of the program and no log line holds the token or the address.
// Skipped without QV_PROGRAM or without the keyring test service (scripts/test-services/keyring.sh).
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, programSkip, startProgram, stopProgram } from './harness.mjs';

const program = process.env.QV_PROGRAM;
const artifacts = process.env.QV_E2E_ARTIFACTS ?? tmpdir();
const skip = programSkip(program);

const TOKEN = `e2e-device-token-${process.pid}`;
const ADDRESS = /pat@example\.com/i;

let home;
let browser;
let core;

async function mainWindow(child) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(child.address);
  await page.waitForFunction(() => window.__QEL_REACT_BOOTED__ === true && window.qelIpc !== undefined);
  return page;
}

function filesUnder(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    const st = statSync(full);
    return st.isDirectory() ? filesUnder(full) : st.isFile() ? [full] : [];
  });
}

before(async () => {
  if (skip) return;
  home = mkdtempSync(path.join(tmpdir(), 'qv-ui-account-'));
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  if (core) await stopProgram(core);
  if (home) rmSync(home, { recursive: true, force: true });
});

test('an account stored by the main window is answered again after a restart', { skip }, async () => {
  core = await startProgram(program, home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
  let page = await mainWindow(core);
  const scope = await page.evaluate(async (token) => {
    const { invoke } = window.qelIpc;
    const active = await invoke('activate_local_account', { email: ' Pat@Example.COM ' });
    await invoke('store_auth_token', { token });
    await invoke('store_account_identity', {
      mode: 'Corporate', email: ' Pat@Example.COM ', orgId: 'org-e2e', orgName: 'E2E Workspace',
    });
    return active;
  }, TOKEN);
  assert.match(scope, /^account:[0-9a-f]{64}$/);
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'ui-account-signed-in.png') });
  await stopProgram(core);
  const firstLog = core.log;

  core = await startProgram(program, home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
  page = await mainWindow(core);
  const answers = await page.evaluate(async () => {
    const { invoke } = window.qelIpc;
    return { token: await invoke('get_auth_token'), identity: await invoke('get_account_identity') };
  });
  assert.deepEqual(answers, {
    token: TOKEN,
    identity: { mode: 'corporate', email: 'pat@example.com', orgId: 'org-e2e', orgName: 'E2E Workspace' },
  });

  // Signed out again, the keyring keeps nothing of the test.
  const signedOut = await page.evaluate(async () => {
    const { invoke } = window.qelIpc;
    await invoke('clear_auth_token');
    await invoke('clear_account_identity');
    return invoke('get_account_identity');
  });
  assert.equal(signedOut, null);
  await stopProgram(core);
  const secondLog = core.log;
  core = undefined;

  for (const file of filesUnder(home)) {
    assert.equal(readFileSync(file).includes(TOKEN), false, `${file} holds the token`);
  }
  for (const line of `${firstLog}${secondLog}`.split('\n')) {
    assert.equal(line.includes(TOKEN) || ADDRESS.test(line), false, `log line in clear: ${line}`);
  }
  assert.match(firstLog, /^\[auth\] Device token stored$/m);
});
