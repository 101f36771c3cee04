// Browsing stored meetings against the real program in headless mode, signed in: sessions
// written with sqlite3 into the account's scope beside one recorded through the control folder
// show on the home, in the list column, in a meeting's detail (whose rename reaches the
// database), on the week calendar and in the archive tab. Then, with 50 sessions stored, the
// time from a reload to a usable home is reported.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { recordingBrowserFixture, recordingSkip, sql, waitFor } from './harness.mjs';
import { MainWindow } from './pages/mainWindow.mjs';
import { MeetingsPages } from './pages/meetings.mjs';

const program = process.env.QV_PROGRAM;
const testData = process.env.QV_TEST_DATA;
const artifacts = process.env.QV_E2E_ARTIFACTS ?? tmpdir();
const skip = recordingSkip(program, testData);
const kEmail = 'pat@example.com';

const fx = recordingBrowserFixture(testData, skip);
// The signed-in window, shared by the tests (a new page would be a new, signed-out browser).
let page;

function screenshot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  return page.screenshot({ path: path.join(artifacts, name) });
}

// The scope the core files a signed-in account's rows under.
const scope = `account:${createHash('sha256').update(kEmail.trim().toLowerCase()).digest('hex')}`;

// One stored session, `startMin` minutes before now and `minutes` long, as another process writes it.
function seed(dbPath, { id, title, startMin, minutes, segments, archived = false }) {
  const at = (m) => `datetime('now', '-${m} minutes')`;
  sql(dbPath, `INSERT INTO sessions (id, title, started_at, ended_at, total_segments, local_scope${archived ? ', archived, archive_reason' : ''})
               VALUES ('${id}', '${title}', ${at(startMin)}, ${at(startMin - minutes)}, ${segments}, '${scope}'${archived ? ", 1, ''" : ''})`);
}

test('stored meetings on the home, the list, the detail, the calendar and the archive', { skip }, async () => {
  const opened = await fx.openSignedIn(program, { width: 1400, height: 900 }, kEmail);
  page = opened.page;
  const { main } = opened;
  const ui = new MeetingsPages(page);
  await ui.home().waitFor();

  const db = fx.paths.dbPath;
  seed(db, { id: 'seed-today', title: 'Seeded planning', startMin: 100, minutes: 90, segments: 12 });
  seed(db, { id: 'seed-yesterday', title: 'Seeded retro', startMin: 24 * 60 + 30, minutes: 10, segments: 3 });
  seed(db, { id: 'seed-old', title: 'Seeded kickoff', startMin: 8 * 24 * 60, minutes: 20, segments: 0 });
  seed(db, { id: 'seed-archived', title: 'Seeded archived', startMin: 3 * 24 * 60, minutes: 30, segments: 5, archived: true });

  // One meeting recorded the way a person's shortcut does it: the page starts and stops it.
  writeFileSync(path.join(fx.paths.controlDir, 'start.json'), JSON.stringify({ title: 'Recorded now' }));
  const started = await main.answerTo('start_session');
  assert.equal(started.status, 200, started.text);
  const recordedId = JSON.parse(started.text);
  await waitFor(() => sql(db, `SELECT id FROM sessions WHERE id = '${recordedId}'`).length, 'the recorded session row');
  writeFileSync(path.join(fx.paths.controlDir, 'stop'), '');
  await waitFor(() => sql(db, `SELECT ended_at FROM sessions WHERE id = '${recordedId}' AND ended_at IS NOT NULL`).length,
    'the recorded session to end', 20000);

  await page.reload();
  await page.waitForFunction(() => window.__QEL_REACT_BOOTED__ === true);
  await ui.railToday().click();
  await ui.recentlyClosed().waitFor();
  const closedWithRows = Number(sql(db, `SELECT COUNT(*) FROM sessions WHERE local_scope = '${scope}' AND ended_at IS NOT NULL
                                         AND total_segments > 0 AND COALESCE(archived, 0) = 0`)[0]);
  const caption = closedWithRows === 1 ? 'Recently closed · last meeting' : `Recently closed · last ${closedWithRows} meetings`;
  assert.ok((await ui.recentlyClosed().textContent()).startsWith(caption), await ui.recentlyClosed().textContent());
  // The tiny model hears nothing on the silent sink, so the recorded meeting has no rows.
  assert.equal(closedWithRows, 2);

  const titles = await ui.cards().evaluateAll((cards) => cards.map((c) => c.querySelector('div')?.textContent));
  assert.deepEqual(titles, ['Recorded now', 'Seeded planning', 'Seeded retro', 'Seeded kickoff']);
  assert.match(await ui.cards().first().textContent(), /^Recorded nowToday \d\d:\d\d/);
  await ui.list().getByRole('button', { name: 'Show 1 archived' }).waitFor();
  await screenshot(page, 'ui-meetings-home.png');

  await ui.card('Seeded planning').click();
  await waitFor(async () => /· 1h 30m$/.test((await ui.detailWhen().textContent().catch(() => '')) ?? ''), 'the detail of 1h 30m');
  await ui.rename('Planning, renamed');
  await ui.detailTitle().filter({ hasText: 'Planning, renamed' }).waitFor();
  await waitFor(() => sql(db, "SELECT title FROM sessions WHERE id = 'seed-today'")[0] === 'Planning, renamed', 'the title in the database');
  await screenshot(page, 'ui-meeting-detail.png');

  await page.reload();
  await page.waitForFunction(() => window.__QEL_REACT_BOOTED__ === true);
  await ui.railToday().click();
  await ui.card('Planning, renamed').click();
  await ui.detailTitle().filter({ hasText: 'Planning, renamed' }).waitFor();

  await ui.railMeetings().click();
  await ui.calendarBlocks().filter({ hasText: 'Planning, renamed' }).first().waitFor();
  await ui.archiveTab().click();
  // 90 + 10 + 20 seeded minutes and the few seconds recorded here.
  await waitFor(async () => /^4 meetings · 2h [01]m of conversation\.$/.test(await ui.archiveHeadline().textContent().catch(() => '')),
    'the archive summary');
  await screenshot(page, 'ui-meetings-archive.png');
});

test('a home of 50 stored meetings is usable soon after a reload', { skip }, async () => {
  assert.ok(page, 'the first test signed the window in');
  const ui = new MeetingsPages(page);
  const db = fx.paths.dbPath;
  const held = Number(sql(db, `SELECT COUNT(*) FROM sessions WHERE local_scope = '${scope}' AND COALESCE(archived, 0) = 0`)[0]);
  for (let n = held; n < 50; n++) {
    seed(db, { id: `bulk-${n}`, title: `Bulk meeting ${n}`, startMin: 600 + n * 300, minutes: 40, segments: 6 });
  }
  const times = [];
  for (let run = 0; run < 3; run++) {
    const t0 = Date.now();
    await page.reload();
    await ui.recentlyClosed().waitFor();
    await ui.cards().first().waitFor();
    times.push(Date.now() - t0);
  }
  // Reported, not asserted: a speed figure on a shared machine.
  console.log(`# reload to a usable home with 50 meetings: ${times.join(', ')} ms`);
  assert.equal(await ui.cards().count(), 5);
});

// A slow machine: the page's start for a control request reaches the core 2 s late, after the
// core started the meeting itself (750 ms without a page). The page gets that meeting; one is
// recorded.
test('a page start 2 s after a control request adopts the meeting the core started', { skip }, async () => {
  assert.ok(page, 'the first test signed the window in');
  const main = new MainWindow(page);
  const db = fx.paths.dbPath;
  await page.route('**/ipc/start_session', async (route) => {
    await new Promise((resolve) => setTimeout(resolve, 2000));
    await route.continue();
  });
  writeFileSync(path.join(fx.paths.controlDir, 'start.json'), JSON.stringify({ title: 'Late page' }));
  const started = await main.answerTo('start_session', 30000);
  await page.unroute('**/ipc/start_session');
  assert.equal(started.status, 200, started.text);
  const id = JSON.parse(started.text);
  await waitFor(() => fx.core.log.includes(`[control] headless start_session → session_id=${id}`), 'the core\'s own start');
  writeFileSync(path.join(fx.paths.controlDir, 'stop'), '');
  await waitFor(() => sql(db, `SELECT ended_at FROM sessions WHERE id = '${id}' AND ended_at IS NOT NULL`).length,
    'the meeting to end', 20000);
  assert.deepEqual(sql(db, "SELECT id FROM sessions WHERE title = 'Late page'"), [id]);
});
