// A tab left open while its program stops and starts again, on the real program in headless
// mode signed in on the keyring test service. Once the program is gone the page says so, and it
// asks after it with growing pauses instead of every view polling into refused connections; when
// the program runs again on the same data folder (the same address), the page comes back by
// itself, signed in, without a paste or a reload by hand.
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { programBrowserFixture, programSkip, screenshotTo, signedIn, startProgram, stopProgram, waitFor } from './harness.mjs';

const program = process.env.QV_PROGRAM;
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'core-stopped');
const skip = programSkip(program);
// How long the program stays stopped, and how many requests the page may make meanwhile: its
// probes after 1, 2, 4 and 8 s, and a stream or call that was under way when it stopped.
const kStoppedMs = 20_000;
const kRequestsWhileStopped = 8;
// The longest pause between probes (30 s) and the reload after the answer.
const kBackMs = 45_000;

const fx = programBrowserFixture('qv-ui-stopped-', skip);
const screenshot = (page, name) => screenshotTo(artifacts, page, name);

test('a tab over a stopped program says so, backs off, and comes back when the program runs again', { skip, timeout: 150_000 }, async () => {
  fx.core = await startProgram(program, fx.home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
  const address = fx.core.address;
  const origin = new URL(address).origin;
  const page = await fx.browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(address);
  await signedIn(page);
  const today = page.getByRole('region', { name: 'Today' });
  await today.waitFor();
  const requests = [];
  page.on('request', (r) => {
    if (r.url().startsWith(origin)) requests.push({ at: Date.now(), url: new URL(r.url()).pathname });
  });

  await stopProgram(fx.core);
  fx.core = null;
  const notice = page.getByRole('alert').filter({ hasText: 'Qel is not running' });
  await notice.waitFor({ timeout: 15_000 });
  const noticed = Date.now();
  await screenshot(page, 'stopped.png');
  await new Promise((resolve) => setTimeout(resolve, kStoppedMs));
  const meanwhile = requests.filter((r) => r.at >= noticed);
  console.log(`# requests in the ${kStoppedMs / 1000} s after the notice: ${meanwhile.length}`);
  assert.ok(meanwhile.length <= kRequestsWhileStopped,
    `${meanwhile.length} requests in ${kStoppedMs / 1000} s while stopped: ${meanwhile.map((r) => r.url).join(' ')}`);

  fx.core = await startProgram(program, fx.home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
  assert.equal(fx.core.address, address, 'the same data folder hands out the same address');
  await waitFor(async () => !(await notice.isVisible().catch(() => true)) && (await today.isVisible().catch(() => false)),
    'the page back by itself', kBackMs);
  assert.equal(await page.getByText("Qel no longer accepts this window's address").count(), 0);
  await screenshot(page, 'back.png');
  await page.close();
});
