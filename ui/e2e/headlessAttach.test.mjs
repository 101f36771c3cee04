// Attaching a document where the desktop's file chooser cannot open: the program headless with no
// display, its page in Chromium. "Attach a file" in a prep's chat says why the chooser did not
// open, the browser's own file input takes the file, its bytes reach the core, the document is
// stored with its text in the database, and the prep's Briefing & Knowledge tab lists it.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { recordingBrowserFixture, recordingSkip, sql, startProgram, signedIn, waitFor } from './harness.mjs';
import { ChatPanel } from './pages/chatPanel.mjs';
import { PrepEditorPage } from './pages/prep.mjs';

const program = process.env.QV_PROGRAM;
const testData = process.env.QV_TEST_DATA;
const skip = recordingSkip(program, testData);
const fx = recordingBrowserFixture(testData, skip);
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'headless-attach');

test('a prep document attached through the browser when no file chooser can open is stored and listed', { skip }, async () => {
  // No display at all, as the README's way of running without one.
  fx.core = await startProgram(program, fx.paths.home, { env: { QUORVANE_FORCED_ALIGN: '0', DISPLAY: '', WAYLAND_DISPLAY: '' } });
  const page = await fx.browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(fx.core.address);
  await signedIn(page);
  const prepId = await page.evaluate(() => window.qelIpc.invoke('create_meeting_prep', { title: 'Vendor review' }));
  await page.reload();
  await page.waitForFunction(() => window.__QEL_REACT_BOOTED__ === true);
  await page.getByRole('button', { name: 'Open meeting Vendor review' }).click();
  const prep = new PrepEditorPage(page);
  await prep.view().waitFor();

  const chat = new ChatPanel(page);
  await chat.panel().getByRole('button', { name: 'Attach a file' }).click();
  const why = chat.panel().getByRole('status', { name: 'File chooser' });
  await why.waitFor();
  const said = await why.textContent();
  console.log(`# the panel said: ${said}`);
  assert.match(said, /^(The file chooser could not open: .+|Failed to open file dialog: .+)\. Choose a file from this browser$/);

  const dir = path.join(fx.paths.home, 'files');
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'Vendor terms.txt');
  writeFileSync(file, 'Vendor terms: 30-day payment, renewal on 1 March, data stays in the EU.\n');
  await chat.panel().getByTestId('browser-file-input').setInputFiles(file);
  await chat.panel().getByText(/^Vendor terms\.txt is ready for chat now/).waitFor();
  await chat.notices().filter({ hasText: 'Attached 1 file.' }).waitFor();

  const db = fx.paths.dbPath;
  const stored = await waitFor(() => sql(db, `SELECT filename || '|' || status || '|' || content_chars FROM prep_documents
                                              WHERE prep_id = '${prepId}'`)[0], 'the stored document');
  assert.match(stored, /^Vendor terms\.txt\|\w+\|7\d$/);
  const text = sql(db, `SELECT group_concat(text, '') FROM prep_document_chunks WHERE document_id IN
                        (SELECT id FROM prep_documents WHERE prep_id = '${prepId}')`)[0];
  assert.match(text, /renewal on 1 March/);

  const listed = page.getByRole('region', { name: 'Documents' });
  await listed.getByText('Vendor terms.txt').waitFor();
  console.log(`# stored: ${stored}`);
  const shot = path.join(artifacts, 'prep-document-1280x800.png');
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: shot });
  console.log(`# screenshot: ${shot}`);
});
