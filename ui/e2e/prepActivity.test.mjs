// The meeting prep editor and the background activity view against the real program in headless
// mode, signed in on the keyring test service: a new meeting opens the editor and the database
// holds its rounded start and end; a title typed fast is stored as typed last; an attendee is
// written with its count; a briefing and facts written with sqlite3 show as cards and a table,
// and a deleted fact leaves the database after its undo wait; agent tasks written with sqlite3
// show in their buckets and "Yes" on a waiting task carries out its stored action. Screenshots of
// both tabs and of the activity view; it also times the editor drawn → the schedule stored.
// Skipped without QV_PROGRAM or without the keyring test service (scripts/test-services/keyring.sh).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { programBrowserFixture, programSkip, signedIn, sql, startProgram, waitFor } from './harness.mjs';
import { ActivityPage, PrepEditorPage } from './pages/prep.mjs';

const program = process.env.QV_PROGRAM;
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'prep-activity');
const skip = programSkip(program);
const QUARTER_MS = 15 * 60_000;

const quote = (s) => `'${s.replaceAll("'", "''")}'`;

const kBriefing = [
  '## Goals',
  '- Close the **renewal** before the end of the quarter',
  '- Expand to 40 seats -> the finance team first',
  '## Visual aid: Org chart',
  'CEO → CFO (Dana Lee) → Procurement',
  '## Risks',
  'A budget freeze could push the signature into next year.',
].join('\n');

const fixture = programBrowserFixture('qv-ui-prep-', skip);

test('meeting prep editor and background activity', { skip }, async (t) => {
  mkdirSync(artifacts, { recursive: true });
  fixture.core = await startProgram(program, fixture.home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
  const dbPath = path.join(fixture.home, 'data', 'com.quorvane.listener', 'listener.db');
  const page = await fixture.browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.goto(fixture.core.address);
  await signedIn(page);
  const prep = new PrepEditorPage(page);

  // Timed in the page: from the editor's first frame to the answer of the schedule's second write;
  // the writes of the page are counted so the test can wait until every one was answered.
  await prep.railToday().click();
  await page.evaluate(() => {
    const drawn = new MutationObserver(() => {
      if (!document.querySelector('section[aria-label="Meeting prep"]')) return;
      window.__prepDrawnAt = performance.now();
      drawn.disconnect();
    });
    drawn.observe(document.body, { childList: true, subtree: true });
    window.__prepWrites = 0;
    const original = window.fetch;
    window.fetch = async (input, init) => {
      const write = String(input).includes('/ipc/update_meeting_prep');
      if (write) window.__prepWrites += 1;
      try {
        const response = await original(input, init);
        if (write && String(init?.body).includes('"scheduled_end_at"')) window.__scheduleStoredAt ??= performance.now();
        return response;
      } finally {
        if (write) window.__prepWrites -= 1;
      }
    };
  });
  const pressedAt = Date.now();
  await prep.newMeeting().click();
  await prep.view().waitFor();
  await waitFor(() => page.evaluate(() => window.__scheduleStoredAt !== undefined), 'the schedule stored');
  const storedMs = await page.evaluate(() => window.__scheduleStoredAt - window.__prepDrawnAt);
  t.diagnostic(`schedule stored ${Math.round(storedMs)} ms after the editor was drawn`);
  await page.screenshot({ path: path.join(artifacts, 'briefing-empty.png'), fullPage: true });

  const [prepId, start, end] = sql(dbPath, "SELECT id || '|' || scheduled_start_at || '|' || scheduled_end_at FROM meeting_prep WHERE title = 'New Meeting'")[0].split('|');
  const startMs = Date.parse(start);
  assert.match(start, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:00\.000Z$/);
  assert.equal(Date.parse(end) - startMs, 30 * 60_000);
  assert.equal(new Date(startMs).getMinutes() % 15, 0);
  assert.ok(startMs >= pressedAt - 60_000 && startMs < Date.now() + QUARTER_MS, `start ${start} is the next quarter hour`);
  assert.equal(await prep.headerTitle().inputValue(), 'New Meeting');

  // Every keystroke writes; the core may finish them in any order, the last text typed stays.
  await prep.tab('Schedule Details').click();
  const title = 'Quarterly planning with Northwind';
  await prep.field('Meeting Title').fill('');
  await prep.field('Meeting Title').pressSequentially(title);
  await prep.addAttendee('Dana Lee');
  await waitFor(() => page.evaluate(() => window.__prepWrites === 0), 'every write answered');
  assert.deepEqual(sql(dbPath, `SELECT title, people, attendee_count FROM meeting_prep WHERE id = ${quote(prepId)}`), [
    `${title}|Dana Lee|1`,
  ]);
  await page.screenshot({ path: path.join(artifacts, 'schedule.png'), fullPage: true });

  // A briefing and two facts about the attendee, as the research would leave them.
  sql(dbPath, `UPDATE meeting_prep SET generated_notes = ${quote(kBriefing)} WHERE id = ${quote(prepId)}`);
  sql(dbPath, `INSERT INTO facts (id, entity, attribute, value, source) VALUES
    ('e2e-f1', 'dana_lee', 'role', 'CFO', 'user'),
    ('e2e-f2', 'dana_lee', 'employer', 'Northwind Traders', 'transcript')`);
  await prep.tab('Briefing & Knowledge').click();
  await prep.card('Goals').waitFor();
  assert.equal(await prep.card('Org chart').getAttribute('data-tint'), 'info');
  assert.match(await prep.card('Goals').textContent(), /40 seats → the finance team/);
  await prep.knowledgeToggle().click();
  await prep.factRow('Northwind Traders').waitFor();
  await page.screenshot({ path: path.join(artifacts, 'briefing.png'), fullPage: true });

  await prep.factAction('Northwind Traders', 'Delete permanently (4s to undo)');
  await page.getByText('Removing...').waitFor();
  await waitFor(() => sql(dbPath, "SELECT COUNT(*) FROM facts WHERE id = 'e2e-f2'")[0] === '0', 'the fact removed', 15000);
  await page.getByText('Removing...').waitFor({ state: 'detached' });
  assert.deepEqual(sql(dbPath, "SELECT value FROM facts WHERE entity = 'dana_lee'"), ['CFO']);

  // The activity view: tasks about an entity, a person, the prep and none, as the worker writes them.
  sql(dbPath, `INSERT OR REPLACE INTO app_settings (key, value) VALUES ('entity_kind:dana_lee', 'person');
    INSERT INTO agent_tasks (id, prep_id, task_type, description, status, context, result, user_action, facts_affected, created_at, completed_at) VALUES
    ('e2e-t1', NULL, 'research', 'Research Northwind Traders'' latest results', 'done', '{"entity":"northwind_traders"}',
     '## Found the 2025 annual report\nRevenue grew 12%', NULL, 2, datetime('now', '-2 hours'), datetime('now', '-5 minutes')),
    ('e2e-t2', NULL, 'user_review', 'Update Dana Lee''s title to Chief Financial Officer?', 'needs_approval', '{"entity":"dana_lee"}',
     NULL, '{"action":"update_fact","entity":"dana_lee","attribute":"title","value":"Chief Financial Officer"}', 0, datetime('now', '-1 hours'), NULL),
    ('e2e-t3', ${quote(prepId)}, 'generate_notes', 'Build the briefing', 'done', ${quote(JSON.stringify({ prep_id: prepId }))},
     'Briefing ready', NULL, 0, datetime('now', '-3 hours'), datetime('now', '-3 hours')),
    ('e2e-t4', NULL, 'clean', 'Tidy duplicate facts', 'done', NULL, 'Merged 3 duplicates', NULL, 3, datetime('now', '-1 days'), datetime('now', '-1 days'));`);
  const activity = new ActivityPage(page);
  await activity.open();
  await activity.card('Northwind traders').waitFor();
  const cardsIn = (heading) => activity.bucket(heading).getByRole('article').evaluateAll((cards) => cards.map((c) => c.getAttribute('aria-label')));
  assert.deepEqual(await cardsIn('Domains & Industries'), ['Northwind traders']);
  assert.deepEqual(await cardsIn('People & Relationships'), ['Dana lee']);
  // A meeting's tasks are named by the meeting, never by its id.
  assert.deepEqual(await cardsIn('Meetings & Briefings'), [title]);
  assert.deepEqual(await cardsIn('System & Operations'), ['System Operations']);
  assert.match(await activity.card('Northwind traders').textContent(), /Found the 2025 annual report.*2 facts updated/s);
  assert.match(await activity.view().locator('header').textContent(), /1 needs steering/);
  await page.screenshot({ path: path.join(artifacts, 'activity.png'), fullPage: true });

  await activity.card('Dana lee').getByRole('button', { name: 'Yes', exact: true }).click();
  await waitFor(() => sql(dbPath, "SELECT status FROM agent_tasks WHERE id = 'e2e-t2'")[0] === 'done', 'the task approved');
  assert.deepEqual(sql(dbPath, "SELECT value FROM facts WHERE entity = 'dana_lee' AND attribute = 'title'"), ['Chief Financial Officer']);
  await activity.card('Dana lee').getByRole('button', { name: 'Yes', exact: true }).waitFor({ state: 'detached' });

  // A busier worker than the core keeps (it reads the 30 newest tasks): 50 groups of 20 tasks,
  // answered in place of the core's snapshot, timed from the press on the rail to the last card.
  const statuses = ['done', 'in_progress', 'needs_approval', 'pending'];
  const busy = {
    facts_today: 42, pending: 17, needs_approval: 5, older_count: 300, ungrouped: [],
    groups: Array.from({ length: 50 }, (_, g) => ({
      group_key: `entity_${g}`, group_label: `entity ${g}`, group_kind: ['person', 'company', 'topic', ''][g % 4],
      latest_status: statuses[g % 4], task_count: 20, facts_affected: 20, preference: 'keep',
      tasks: Array.from({ length: 20 }, (_, n) => ({
        id: `t${g}-${n}`, task_type: ['research', 'deepen', 'clean', 'user_review'][n % 4], status: statuses[(g + n) % 4],
        activity_status: '', description: `Research *entity ${g}* angle ${n}`, facts_affected: n % 3,
        result: `## Found ${n} sources\n- **Revenue** grew 12%\n${'Detail. '.repeat(n % 40)}`,
        created_at: '2026-06-17 08:00:00', completed_at: null,
      })),
    })),
  };
  await page.route('**/ipc/get_agent_activity', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(busy) }));
  await prep.railToday().click();
  await activity.view().waitFor({ state: 'detached' });
  await page.evaluate(() => {
    window.addEventListener('click', () => { window.__activityPressedAt = performance.now(); }, { capture: true, once: true });
    const drawn = new MutationObserver(() => {
      if (document.querySelector('section[aria-label="Background Activity"]')) window.__activityShownAt ??= performance.now();
      if (document.querySelectorAll('section[aria-label="Background Activity"] article').length < 50) return;
      window.__activityDrawnAt = performance.now();
      drawn.disconnect();
    });
    drawn.observe(document.body, { childList: true, subtree: true });
  });
  await activity.open();
  await waitFor(() => page.evaluate(() => window.__activityDrawnAt !== undefined), '50 group cards');
  const [pressedMs, shownMs] = await page.evaluate(() => [
    window.__activityDrawnAt - window.__activityPressedAt, window.__activityDrawnAt - window.__activityShownAt,
  ]);
  t.diagnostic(`50 groups x 20 tasks drawn ${Math.round(pressedMs)} ms after the press on the rail, ${Math.round(shownMs)} ms after the view's first frame`);
});
