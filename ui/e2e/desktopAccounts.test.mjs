// The Calendar Accounts and Contacts cards against the desktop's own stores: the program in
// headless mode on the tests' session bus, which carries the keyring for the sign-in and
// Evolution Data Server (scripts/test-services/session-eds.sh) with a work calendar (a weekly
// meeting, an all-day event, a review with people invited and a video link) and an address book
// that qv_eds_fill made through EDS's client libraries. Connecting both cards scans them; the
// cards, the counters and the rows in the database show what came in, and a screenshot of the
// cards goes to the test artifacts (desktop-accounts/cards.png).
// Skipped without QV_PROGRAM, the keyring test service, the EDS test service or qv_eds_fill.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, programSkip, serviceMissing, signedIn, sql, startProgram, stopProgram, waitFor } from './harness.mjs';
import { SettingsPage } from './pages/settings.mjs';

const program = process.env.QV_PROGRAM;
const fill = process.env.QV_EDS_FILL;
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'desktop-accounts');

function edsSkip() {
  const skip = programSkip(program);
  if (skip) return skip;
  if (!fill || !existsSync(fill)) return 'QV_EDS_FILL is not set (CTest sets it to the built qv_eds_fill)';
  if (!process.env.QV_TEST_EDS_BUS || process.env.QV_TEST_EDS_BUS !== process.env.DBUS_SESSION_BUS_ADDRESS)
    return serviceMissing('no Evolution Data Server test service running (scripts/test-services/session-eds.sh)');
  return false;
}
const skip = edsSkip();

const day = (offset) => new Date(Date.now() + offset * 86_400_000).toISOString().slice(0, 10).replaceAll('-', '');

// Five events in the next three weeks: three of the weekly sync, the review and the offsite.
function workCalendar() {
  const event = (uid, title, lines) => ['BEGIN:VEVENT', `UID:${uid}`, `SUMMARY:${title}`, ...lines, 'END:VEVENT'];
  return ['BEGIN:VCALENDAR', 'VERSION:2.0',
    ...event('e2e-weekly', 'Team sync', [`DTSTART:${day(1)}T090000Z`, `DTEND:${day(1)}T093000Z`, 'RRULE:FREQ=WEEKLY;COUNT=4']),
    ...event('e2e-review', 'Design review', [`DTSTART:${day(2)}T140000Z`, `DTEND:${day(2)}T150000Z`,
      'URL:https://video.example.com/review', 'ATTENDEE;CN=Dana:mailto:dana@example.com', 'ATTENDEE;CN=Lee:mailto:lee@example.com']),
    ...event('e2e-offsite', 'Offsite', [`DTSTART;VALUE=DATE:${day(3)}`, `DTEND;VALUE=DATE:${day(4)}`]),
    'END:VCALENDAR', ''].join('\r\n');
}

const teamCards = [
  ['Reyes;Dana;;;', 'Dana Reyes', 'ORG:Acme', 'TITLE:CTO', 'EMAIL:dana@example.com'],
  ['Park;Lee;;;', 'Lee Park', 'ORG:Acme', 'TITLE:Designer'],
  ['Okafor;Sam;;;', 'Sam Okafor', 'EMAIL:sam@example.org'],
].map(([n, fn, ...more]) => ['BEGIN:VCARD', 'VERSION:3.0', `N:${n}`, `FN:${fn}`, ...more, 'END:VCARD'].join('\r\n')).join('\r\n');

let home;
let browser;
let core;

before(async () => {
  if (skip) return;
  home = mkdtempSync(path.join(tmpdir(), 'qv-ui-desktop-accounts-'));
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(path.join(home, 'work.ics'), workCalendar());
  writeFileSync(path.join(home, 'team.vcf'), teamCards);
  execFileSync(fill, ['clear']);
  execFileSync(fill, ['calendar', 'Work', path.join(home, 'work.ics')]);
  execFileSync(fill, ['address-book', 'Team', path.join(home, 'team.vcf')]);
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  if (core) await stopProgram(core);
  if (!skip) execFileSync(fill, ['clear']);
  if (home) rmSync(home, { recursive: true, force: true });
});

test('desktop accounts: the calendar and contacts cards connect and read the desktop stores', { skip }, async () => {
  core = await startProgram(program, home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
  const dbPath = path.join(home, 'data', 'com.quorvane.listener', 'listener.db');
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(core.address);
  await signedIn(page);
  const settings = new SettingsPage(page);
  await settings.open();
  await settings.accountsReady();
  await page.getByText('Qel reads accounts you already have on this computer and keeps them up to date locally.').waitFor();

  const calendar = settings.row('Calendar Accounts');
  const contacts = settings.row('Contacts');
  // The panel's line says each outcome (the row says it too, under its card).
  const said = (text) => page.locator('p[role="status"]', { hasText: text }).waitFor();
  await calendar.getByRole('button', { name: 'Connect calendar' }).click();
  await said('Imported 5 local calendar events.');
  await contacts.getByRole('button', { name: 'Connect contacts' }).click();
  await said('Imported 3 local contacts into People.');

  const status = (row) => row.locator('[data-status]').getAttribute('data-status');
  await waitFor(async () => (await status(calendar)) === 'connected' && (await status(contacts)) === 'connected',
    'both cards connected');
  await calendar.getByText('5 events scanned').waitFor();
  await calendar.getByText('5 meeting prep candidates, 0 failures').waitFor();
  await contacts.getByText('3 people found').waitFor();
  await contacts.getByText('3 contacts imported, 0 failures').waitFor();
  assert.equal(await settings.counter('Meetings found').textContent(), '5');
  assert.equal(await settings.counter('People found').textContent(), '3');
  await settings.group('Local System Bridges').screenshot({ path: path.join(artifacts, 'cards.png') });
  await page.screenshot({ path: path.join(artifacts, 'accounts.png'), fullPage: true });

  assert.deepEqual(sql(dbPath, 'SELECT title FROM meeting_prep ORDER BY scheduled_start_at'),
    ['Team sync', 'Design review', 'Offsite', 'Team sync', 'Team sync']);
  assert.deepEqual(sql(dbPath, "SELECT attendee_count || ' ' || video_url FROM meeting_prep WHERE title = 'Design review'"),
    ['2 https://video.example.com/review']);
  assert.deepEqual(sql(dbPath, "SELECT name || ' ' || COALESCE(role, '-') || ' ' || COALESCE(organization, '-') FROM people ORDER BY name"),
    ['Dana Reyes CTO Acme', 'Lee Park Designer Acme', 'Sam Okafor - -']);
});
