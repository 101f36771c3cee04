// The settings view against the real program in headless mode, signed in on the keyring test
// service: the seven sources in their groups, a calendar file picked through the chooser seam and
// imported, the start-at-sign-in switch writing its autostart entry under the test's own
// XDG_CONFIG_HOME (never the real one), a manual update check on a program with no update
// service configured, a profile field stored in the database and read again after a reload, and
// a screenshot of each tab. It also times Settings opened → Accounts answering.
// Skipped without QV_PROGRAM or without the keyring test service (scripts/test-services/keyring.sh).
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import {
  CHROMIUM, CHROMIUM_ARGS, dismissHardwareWarning, programSkip, signedIn, sql, startProgram, stopProgram, waitFor,
} from './harness.mjs';
import { SettingsPage } from './pages/settings.mjs';

const program = process.env.QV_PROGRAM;
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'settings');
const skip = programSkip(program);

// Two meetings tomorrow, each with people invited, so both become meeting preps.
function twoMeetings() {
  const day = new Date(Date.now() + 86_400_000).toISOString().slice(0, 10).replaceAll('-', '');
  const event = (uid, title, hour) => [
    'BEGIN:VEVENT', `UID:${uid}`, `SUMMARY:${title}`, `DTSTART:${day}T${hour}0000Z`, `DTEND:${day}T${hour}3000Z`,
    'ATTENDEE;CN=Ana:mailto:ana@example.com', 'ATTENDEE;CN=Bo:mailto:bo@example.com', 'END:VEVENT',
  ];
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', ...event('e2e-1', 'Design review', '09'), ...event('e2e-2', 'Budget sync', '13'),
    'END:VCALENDAR', ''].join('\r\n');
}

let home;
let browser;
let core;

before(async () => {
  if (skip) return;
  home = mkdtempSync(path.join(tmpdir(), 'qv-ui-settings-'));
  mkdirSync(artifacts, { recursive: true });
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  if (core) await stopProgram(core);
  if (home) rmSync(home, { recursive: true, force: true });
});

test('settings: sources, a calendar import, start at sign-in, an update check and the profile', { skip }, async (t) => {
  const ics = path.join(home, 'two-meetings.ics');
  writeFileSync(ics, twoMeetings());
  const chooser = path.join(home, 'chooser.sh');
  writeFileSync(chooser, `#!/bin/sh\nprintf '%s\\n' '${ics}'\n`);
  chmodSync(chooser, 0o755);
  const configHome = path.join(home, 'config');
  core = await startProgram(program, home, {
    env: { QUORVANE_FORCED_ALIGN: '0', QEL_PATH_CHOOSER: chooser, XDG_CONFIG_HOME: configHome },
  });
  const dbPath = path.join(home, 'data', 'com.quorvane.listener', 'listener.db');
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(core.address);
  await signedIn(page);
  const settings = new SettingsPage(page);

  // Timed in the page: from the press on the rail, and from the settings view's first frame
  // (the root first lets the previous view leave) to the Accounts tab answering.
  await settings.rail().waitFor();
  await page.evaluate(() => {
    window.addEventListener('click', () => { window.__settingsPressedAt = performance.now(); }, { capture: true, once: true });
    const drawn = new MutationObserver(() => {
      if (!document.querySelector('[role=tab]')) return;
      window.__settingsDrawnAt = performance.now();
      drawn.disconnect();
    });
    drawn.observe(document.body, { childList: true, subtree: true });
  });
  await settings.open();
  await settings.accountsReady();
  const [pressedMs, drawnMs] = await page.evaluate(() => [
    performance.now() - window.__settingsPressedAt, performance.now() - window.__settingsDrawnAt,
  ]);
  t.diagnostic(`Accounts answering: ${Math.round(pressedMs)} ms after the press, ${Math.round(drawnMs)} ms after Settings was drawn`);

  const titles = async (group) => settings.rowsOf(group).evaluateAll((rows) => rows.map((r) => r.getAttribute('aria-label')));
  assert.deepEqual(await titles('Direct Cloud Integrations'), ['Google Calendar (Direct)', 'Outlook Calendar (Direct)']);
  assert.deepEqual(await titles('Local System Bridges'), ['Calendar Accounts', 'Contacts', 'Notes & Files']);
  assert.deepEqual(await titles('Manual File Utilities'), ['ICS File', 'Local Backup']);
  await page.screenshot({ path: path.join(artifacts, 'accounts.png'), fullPage: true });

  await settings.row('ICS File').getByRole('button', { name: /^Import/ }).click();
  // The panel's line (the row says it too, under its card).
  await page.locator('p[role="status"]', { hasText: 'Imported 2 local calendar events.' }).waitFor();
  await waitFor(async () => (await settings.counter('Meetings found').textContent()) === '2', 'two meetings found');
  const [preps] = sql(dbPath, "SELECT COUNT(*) FROM meeting_prep WHERE title IN ('Design review', 'Budget sync')");
  assert.equal(preps, '2');

  await settings.backgroundSwitch().click();
  await page.getByText('Turned on · registered').waitFor();
  const entry = path.join(configHome, 'autostart', 'com.quorvane.listener.desktop');
  assert.ok(existsSync(entry), 'the autostart entry under the test config folder');
  assert.match(readFileSync(entry, 'utf8'), /--background/);

  await settings.checkNow().click();
  await settings.updateCard().getByText('Updates are not set up in this build of Qel.').waitFor();
  assert.match(await settings.updateCard().getByRole('alert').textContent(), /not configured/);

  for (const [tab, shot] of [['Look', 'look'], ['AI', 'ai'], ['About', 'about']]) {
    await settings.tab(tab).click();
    await page.getByRole('tabpanel', { name: tab }).waitFor();
    await page.screenshot({ path: path.join(artifacts, `${shot}.png`), fullPage: true });
  }
  assert.match(await page.getByLabel('Version', { exact: true }).textContent(), /^\d+\.\d+/);

  await settings.tab('Profile').click();
  await settings.field('Name').fill('  Robin Vale ');
  await settings.field('Name').press('Enter');
  await page.getByText('Saved', { exact: true }).waitFor();
  await page.screenshot({ path: path.join(artifacts, 'profile.png'), fullPage: true });
  assert.deepEqual(sql(dbPath, "SELECT value FROM user_profile WHERE key = 'name'"), ['Robin Vale']);

  await page.reload();
  await page.waitForFunction(() => window.__QEL_REACT_BOOTED__ === true);
  await dismissHardwareWarning(page);
  await settings.open();
  await settings.tab('Profile').click();
  await waitFor(async () => (await settings.field('Name').inputValue()) === 'Robin Vale', 'the stored name');
});
