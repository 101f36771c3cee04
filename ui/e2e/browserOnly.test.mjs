// The program as the README's browser-only window: headless mode with DISPLAY unset, so the
// desktop's chooser (zenity) cannot open, signed in on the keyring test service. Settings' three
// chooser buttons each say why and offer what a browser can do: Import .ics takes the file from
// the browser's file input, Export backup downloads the backup, Choose folder takes a typed
// folder path. The imported calendar holds a meeting with people (a prep), and a weekly sync and
// an all-day offsite with neither people nor place, which the calendar shows as events.
// Screenshots go to QV_E2E_ARTIFACTS/browser-only.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { programBrowserFixture, programSkip, screenshotTo, signedIn, sql, startProgram, waitFor } from './harness.mjs';
import { MeetingsPages } from './pages/meetings.mjs';
import { SettingsPage } from './pages/settings.mjs';

const program = process.env.QV_PROGRAM;
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'browser-only');
const skip = programSkip(program);

// Today and tomorrow in UTC, in the basic date form.
const day = new Date().toISOString().slice(0, 10).replaceAll('-', '');
const nextDay = new Date(Date.now() + 86_400_000).toISOString().slice(0, 10).replaceAll('-', '');
function calendarFile() {
  const lines = [
    'BEGIN:VCALENDAR', 'VERSION:2.0',
    'BEGIN:VEVENT', 'UID:bo-review', 'SUMMARY:Design review', `DTSTART:${day}T100000Z`,
    `DTEND:${day}T103000Z`, 'ATTENDEE;CN=Ana:mailto:ana@example.com', 'END:VEVENT',
    'BEGIN:VEVENT', 'UID:bo-sync', 'SUMMARY:Weekly sync', `DTSTART:${day}T140000Z`, `DTEND:${day}T143000Z`,
    'RRULE:FREQ=WEEKLY', 'END:VEVENT',
    'BEGIN:VEVENT', 'UID:bo-offsite', 'SUMMARY:Team offsite', `DTSTART;VALUE=DATE:${day}`, `DTEND;VALUE=DATE:${nextDay}`,
    'END:VEVENT',
    'END:VCALENDAR', '',
  ];
  return lines.join('\r\n');
}

const fx = programBrowserFixture('qv-ui-browser-only-', skip);
const screenshot = (p, name) => screenshotTo(artifacts, p, name, { fullPage: true });

let page;

test('without a display the calendar import, the backup and the notes folder work from the browser', { skip }, async () => {
  fx.core = await startProgram(program, fx.home, { env: { QUORVANE_FORCED_ALIGN: '0', DISPLAY: undefined, WAYLAND_DISPLAY: undefined } });
  const dbPath = path.join(fx.home, 'data', 'com.quorvane.listener', 'listener.db');
  page = await fx.browser.newPage({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  await page.goto(fx.core.address);
  await signedIn(page);
  const settings = new SettingsPage(page);
  await settings.open();
  await settings.accountsReady();

  // Import .ics: the reason, then the browser's own file input.
  const ics = path.join(fx.home, 'week.ics');
  writeFileSync(ics, calendarFile());
  const chooserOpened = page.waitForEvent('filechooser');
  await settings.row('ICS File').getByRole('button', { name: /^Import/ }).click();
  await settings.row('ICS File').getByText(/cannot open display/).waitFor();
  const chooser = await chooserOpened;
  await chooser.setFiles(ics);
  await settings.row('ICS File').getByText('Imported 3 local calendar events.').waitFor();
  assert.deepEqual(sql(dbPath, "SELECT title FROM meeting_prep WHERE title = 'Design review'"), ['Design review']);
  await screenshot(page, 'calendar-imported.png');

  // Export backup: a download.
  const downloaded = page.waitForEvent('download');
  await settings.row('Local Backup').getByRole('button', { name: 'Export backup' }).click();
  const download = await downloaded;
  assert.match(download.suggestedFilename(), /^qel-local-backup-\d{8}-\d{6}\.json$/);
  const saved = path.join(fx.home, download.suggestedFilename());
  await download.saveAs(saved);
  const backup = JSON.parse(readFileSync(saved, 'utf8'));
  assert.equal(backup.format, 'qel-local-backup-v1');
  assert.ok(backup.meeting_prep.some((p) => p.title === 'Design review'), 'the backup holds the imported prep');
  await settings.row('Local Backup').getByText(`Backup downloaded as ${download.suggestedFilename()}`).waitFor();

  // Choose folder: a typed path.
  const folder = path.join(fx.home, 'notes-folder');
  mkdirSync(folder);
  writeFileSync(path.join(folder, 'plan.md'), '# Plan\n\nShip the beta on Friday and tell the customers.\n');
  await settings.row('Notes & Files').getByRole('button', { name: 'Choose folder' }).click();
  const typed = settings.row('Notes & Files').getByRole('textbox', { name: 'Folder path' });
  await typed.fill(folder);
  await settings.row('Notes & Files').getByRole('button', { name: 'Connect folder' }).click();
  await settings.row('Notes & Files').getByText(/^Imported 1 local note file and created/).waitFor();
  await waitFor(() => sql(dbPath, "SELECT json_extract(metadata_json, '$.path') FROM local_sources WHERE id = 'local_notes'")[0] === folder,
    'the folder connected');
  await screenshot(page, 'settings-fallbacks.png');
});

test('events without people or place are shown in the calendar as events', { skip }, async () => {
  assert.ok(page, 'the first test imported the calendar');
  const meetings = new MeetingsPages(page);
  await meetings.railMeetings().click();
  const blocks = meetings.calendarBlocks();
  await blocks.filter({ hasText: 'Design review' }).first().waitFor();
  await blocks.filter({ hasText: 'Weekly sync' }).first().waitFor();
  await page.getByTestId('calendar-all-day').filter({ hasText: 'Team offsite' }).first().waitFor();
  await screenshot(page, 'calendar-week.png');
});
