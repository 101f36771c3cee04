// The notebook's Topics, Actions and Meetings tabs on the real program in headless mode, signed
// in on the keyring test service, with the notebook's own data written by sqlite3 as the
// program's meeting ingestion and a user would leave it: a recorded meeting whose note became an
// action on the inbox page, a highlight filed as a block, a block with topics, and a second
// meeting still waiting in the inbox as a proposal. Each tab lists them, and a meeting row opens
// that meeting. Screenshots of the three tabs go to QV_E2E_ARTIFACTS/notes-lenses.
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { programBrowserFixture, programSkip, screenshotTo, signedIn, sql, startProgram } from './harness.mjs';
import { MeetingsPages } from './pages/meetings.mjs';
import { NotesPage } from './pages/notes.mjs';

const program = process.env.QV_PROGRAM;
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'notes-lenses');
const skip = programSkip(program);

const fx = programBrowserFixture('qv-ui-lenses-', skip);
const screenshot = (page, name) => screenshotTo(artifacts, page, name);

test('the Topics, Actions and Meetings tabs list the notebook and a meeting row opens the meeting', { skip }, async () => {
  fx.core = await startProgram(program, fx.home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
  const db = path.join(fx.home, 'data', 'com.quorvane.listener', 'listener.db');
  const page = await fx.browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(fx.core.address);
  await signedIn(page);
  const notes = new NotesPage(page);
  await notes.open();
  await notes.pageRow('Notes Inbox').waitFor();

  const [inbox, scope] = sql(db, "SELECT id || '|' || local_scope FROM note_pages WHERE title = 'Notes Inbox'")[0].split('|');
  const q = (s) => `'${s.replaceAll("'", "''")}'`;
  sql(db, `INSERT INTO sessions (id, title, started_at, ended_at, total_segments, local_scope) VALUES
           ('lens-s1', 'Q3 Budget Review', datetime('now', '-2 hours'), datetime('now', '-1 hours'), 12, ${q(scope)}),
           ('lens-s2', 'Hiring sync', datetime('now', '-1 day'), datetime('now', '-23 hours'), 8, ${q(scope)})`);
  sql(db, `INSERT INTO meeting_notes (id, session_id, text) VALUES ('lens-n1', 'lens-s1', 'Dana sends the revised quote')`);
  sql(db, `INSERT INTO highlights (id, session_id, type, text, segment_start, segment_end)
           VALUES ('lens-h1', 'lens-s1', 'key', 'Budget stays at 40k', 3, 4)`);
  sql(db, `INSERT INTO local_insights (id, session_id, type, content) VALUES
           ('lens-i1', 'lens-s1', 'summary', 'The travel budget held at forty thousand for the quarter.')`);
  sql(db, `INSERT INTO note_blocks (id, page_id, kind, content, semantic_json, sort_order) VALUES
           ('lens-b1', ${q(inbox)}, 'action', 'Dana sends Acme the revised enterprise quote by Friday so the renewal closes in March.', '{}', 1),
           ('lens-b2', ${q(inbox)}, 'text', 'Legal approved the new pricing for the enterprise plan starting in March.',
            '{"topics":["Enterprise pricing"]}', 2)`);
  sql(db, `INSERT INTO note_sources (id, block_id, source_type, source_id, quote) VALUES
           ('lens-src1', 'lens-b1', 'meeting_note', 'lens-n1', 'Dana sends the revised quote'),
           ('lens-src2', 'lens-b2', 'highlight', 'lens-h1', 'Budget stays at 40k')`);
  sql(db, `INSERT INTO note_proposals (id, proposal_type, target_page_id, title, rationale, after_preview, user_visible_diff,
           source_refs_json, status, local_scope) VALUES ('lens-p1', 'add_block', ${q(inbox)}, 'Add meeting note to Notes',
           'Imported', 'Open roles', 'Open roles',
           '[{"source_type":"meeting_note","source_id":"lens-n9","session_id":"lens-s2","meeting_title":"Hiring sync"}]',
           'pending', ${q(scope)})`);

  const tab = (name) => page.getByRole('tab', { name, exact: true });
  await tab('Topics').click();
  await page.getByRole('button', { name: /Enterprise pricing/ }).waitFor();
  assert.equal(await page.getByText('No topics yet.').count(), 0);
  await screenshot(page, 'topics.png');

  await tab('Actions').click();
  await page.getByText('Dana sends Acme the revised enterprise quote by Friday so the renewal closes in March.').first().waitFor();
  const openMeeting = page.getByRole('button', { name: 'Open meeting' });
  await openMeeting.waitFor();
  assert.equal(await openMeeting.getAttribute('title'), 'Open meeting "Q3 Budget Review"');
  await screenshot(page, 'actions.png');

  await tab('Meetings').click();
  await page.getByText('Hiring sync').waitFor();
  await page.getByText('Q3 Budget Review').waitFor();
  assert.equal(await page.getByText('No meetings yet.').count(), 0);
  await page.getByText('The travel budget held at forty thousand for the quarter.').waitFor();
  await screenshot(page, 'meetings.png');

  // A meeting row opens that meeting.
  await page.getByText('Q3 Budget Review').click();
  const meetings = new MeetingsPages(page);
  await meetings.detailWhen().waitFor();
  assert.equal((await meetings.detailTitle().textContent()).trim(), 'Q3 Budget Review');
  await page.close();
});
