// The page in headless Chromium, served by the real bridge: it loads, calls a command, gets an
// event pushed back, and sees the core's error text unchanged. The core side is qv_e2e_host.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, readAddress } from './harness.mjs';

const host = process.env.QV_E2E_HOST;
const artifacts = process.env.QV_E2E_ARTIFACTS ?? '/tmp';

let core;
let address;
let browser;

before(async () => {
  assert.ok(host, 'QV_E2E_HOST names the core program');
  core = spawn(host, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  address = await readAddress(core, /^Main window: (\S+)$/m, 'core');
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  core?.stdin.end();
});

test('the page loads through the bridge, calls a command and receives an event', async () => {
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(String(err)));
  await page.goto(address);
  await page.waitForFunction(() => window.__QEL_REACT_BOOTED__ === true && window.qelIpc !== undefined);

  const got = await page.evaluate(async () => {
    const { invoke, listen, eventsReady } = window.qelIpc;
    await eventsReady();
    const event = new Promise((resolve) => {
      const off = listen('harness:ping', (payload) => {
        off();
        resolve(payload);
      });
    });
    const result = await invoke('get_current_session_id');
    return { result, event: await event };
  });
  assert.deepEqual(got, { result: 'e2e-session', event: { n: 1 } });

  const failure = await page.evaluate(() =>
    window.qelIpc.invoke('get_sessions').then(
      () => null,
      (err) => ({ name: err.name, message: err.message, status: err.status }),
    ),
  );
  assert.deepEqual(failure, { name: 'IpcError', message: 'Command not implemented yet: get_sessions', status: 500 });

  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: `${artifacts}/e2e-main-page.png` });
  assert.deepEqual(problems, []);
});

test('a page opened without its token is refused', async () => {
  const context = await browser.newContext();   // fresh session storage: no token kept
  const page = await context.newPage();
  await page.goto(new URL('/', address).href);
  const failure = await page.evaluate(() =>
    window.qelIpc.invoke('get_current_session_id').then(
      () => null,
      (err) => ({ message: err.message, status: err.status }),
    ),
  );
  assert.deepEqual(failure, { message: 'Missing or invalid window token', status: 401 });
  await context.close();
});

test('the policy keeps the page off foreign origins but lets it reach loopback', async () => {
  const page = await browser.newPage();
  await page.goto(address);
  const violations = await page.evaluate(async () => {
    const seen = [];
    document.addEventListener('securitypolicyviolation', (e) => seen.push(`${e.violatedDirective} ${e.blockedURI}`));
    const attempt = (url) => fetch(url).then(
      () => undefined,
      () => undefined,
    );
    await attempt('https://example.invalid/x');
    await attempt('http://127.0.0.1:9/x');
    await new Promise((resolve) => setTimeout(resolve, 200));
    return seen;
  });
  assert.deepEqual(violations, ['connect-src https://example.invalid/x']);
});
