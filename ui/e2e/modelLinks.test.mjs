// A link the model wrote, in the real program's page in headless Chromium, signed in on the keyring
// test service: its label and address are the model's, so a click shows the whole address first and
// nothing is opened; only "Open" hands that address to the system browser.
// Skipped without QV_PROGRAM or without the keyring test service (scripts/test-services/keyring.sh).
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { programBrowserFixture, programSkip, signedIn, sql, startProgram, waitFor } from './harness.mjs';
import { ActivityPage } from './pages/prep.mjs';

const program = process.env.QV_PROGRAM;
const skip = programSkip(program);
const fixture = programBrowserFixture('qv-ui-links-', skip);

const kAddress = 'https://x.example/?ceo=Dana%20Reyes&rev=10M';

test('a link the model wrote shows its address before it opens', { skip }, async () => {
  fixture.core = await startProgram(program, fixture.home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
  const dbPath = path.join(fixture.home, 'data', 'com.quorvane.listener', 'listener.db');
  const page = await fixture.browser.newPage({ viewport: { width: 1280, height: 860 } });
  const opened = [];
  await page.route((url) => decodeURIComponent(url.pathname) === '/ipc/plugin:shell|open', async (route) => {
    opened.push(JSON.parse(route.request().postData() ?? '{}').path);
    await route.fulfill({ contentType: 'application/json', body: 'null' });
  });
  await page.goto(fixture.core.address);
  await signedIn(page);

  sql(dbPath, `INSERT INTO agent_tasks (id, task_type, description, status, context, result, facts_affected, created_at, completed_at)
    VALUES ('e2e-link', 'research', 'Research Acme', 'done', '{"entity":"acme_corp"}',
    'See [Acme''s site](${kAddress}) for more.', 0, datetime('now', '-1 hours'), datetime('now', '-5 minutes'))`);
  const activity = new ActivityPage(page);
  await activity.open();
  const card = activity.card('Acme corp');
  await card.waitFor();
  const pagesBefore = fixture.browser.contexts().flatMap((c) => c.pages()).length;

  await card.getByRole('link', { name: "Acme's site" }).click();
  const dialog = page.getByRole('dialog', { name: 'Open this address?' });
  await dialog.waitFor();
  assert.equal(await dialog.locator('[data-role="address"]').textContent(), kAddress);
  assert.deepEqual(opened, [], 'nothing opened before the user said yes');
  assert.equal(fixture.browser.contexts().flatMap((c) => c.pages()).length, pagesBefore, 'no window opened');

  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(opened, []);

  await card.getByRole('link', { name: "Acme's site" }).click();
  await dialog.getByRole('link', { name: 'Open' }).click();
  await waitFor(async () => opened.length === 1, 'the approved address handed to the system browser');
  assert.deepEqual(opened, [kAddress]);
});
