// The notes notebook against the real program in headless mode, signed in on the keyring test
// service: the inbox is listed, a new page takes a heading and a list typed with the markdown
// shortcuts, the core stores it (a raised document version and a snapshot block, read with
// sqlite3) and a reload shows it again; a PNG picked through the chooser seam is attached and
// drawn from the bridge's /asset route, which refuses other paths and calls without a token.
// Skipped without QV_PROGRAM or without the keyring test service (scripts/test-services/keyring.sh).
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, programSkip, signedIn, sql, startProgram, stopProgram, waitFor } from './harness.mjs';
import { NotesPage } from './pages/notes.mjs';

const program = process.env.QV_PROGRAM;
const artifacts = process.env.QV_E2E_ARTIFACTS ?? tmpdir();
const skip = programSkip(program);

// A 2 x 2 PNG (red, green / blue, white), encoded here.
function tinyPng() {
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([head, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(2, 0);
  ihdr.writeUInt32BE(2, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.from([0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 255, 255, 255, 255]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

let home;
let browser;
let core;

before(async () => {
  if (skip) return;
  home = mkdtempSync(path.join(tmpdir(), 'qv-ui-notes-'));
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  if (core) await stopProgram(core);
  if (home) rmSync(home, { recursive: true, force: true });
});

test('a page written in the notebook is stored, read again and shows an attached image', { skip }, async () => {
  const picked = path.join(home, 'shot.png');
  writeFileSync(picked, tinyPng());
  const chooser = path.join(home, 'chooser.sh');
  writeFileSync(chooser, `#!/bin/sh\nprintf '%s\\n' '${picked}'\n`);
  chmodSync(chooser, 0o755);
  core = await startProgram(program, home, { env: { QUORVANE_FORCED_ALIGN: '0', QEL_PATH_CHOOSER: chooser } });
  const dbPath = path.join(home, 'data', 'com.quorvane.listener', 'listener.db');
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(core.address);
  await signedIn(page);
  const notes = new NotesPage(page);
  await notes.open();
  await notes.pageRow('Notes Inbox').waitFor();

  await notes.createPage().click();
  await waitFor(async () => (await notes.title().inputValue()) === 'Untitled', 'the new page');
  await notes.editor().click();
  await page.keyboard.type('# Launch plan');
  await page.keyboard.press('Enter');
  await page.keyboard.type('- book the room');
  await page.keyboard.press('Enter');
  await page.keyboard.type('send invites');
  assert.equal(await notes.editor().locator('h1').textContent(), 'Launch plan');
  assert.deepEqual(await notes.editor().locator('ul li').allTextContents(), ['book the room', 'send invites']);

  const pageId = await waitFor(() => {
    const [row] = sql(dbPath, "SELECT id || '|' || document_version FROM note_pages WHERE title = 'Untitled'");
    return row && Number(row.split('|')[1]) > 1 ? row.split('|')[0] : null;
  }, 'a saved document');
  const snapshot = await waitFor(() => {
    const [text] = sql(dbPath, `SELECT replace(content, char(10), ' ') FROM note_blocks WHERE page_id = '${pageId}' AND created_by = 'document_snapshot'`);
    return text?.includes('send invites') ? text : null;
  }, 'the snapshot block');
  assert.match(snapshot, /Launch plan/);

  await page.reload();
  await page.waitForFunction(() => window.__QEL_REACT_BOOTED__ === true);
  await notes.open();
  await notes.pageRow('Untitled').click();
  await notes.editor().locator('ul li').nth(1).waitFor();
  assert.equal(await notes.editor().locator('h1').textContent(), 'Launch plan');

  await notes.editor().locator('ul li').nth(1).click();
  await page.keyboard.press('End');
  await notes.attach().click();
  await notes.figure().waitFor();
  await waitFor(() => notes.figure().evaluate((img) => img.complete && img.naturalWidth === 2), 'the image to load');
  assert.equal(await page.locator('figure figcaption').textContent(), 'shot.png');
  const src = await notes.figure().getAttribute('src');
  assert.match(decodeURIComponent(src), /note-assets/);
  // The slash and mention menus in a real browser: "/tab" and Enter make a table, "@" and Tab
  // a work block waiting for its prompt.
  await notes.editor().locator('ul li').nth(1).click();
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await page.keyboard.type('/tab');
  await page.getByRole('listbox', { name: 'Insert' }).waitFor();
  await page.keyboard.press('Enter');
  await notes.editor().locator('table').waitFor();
  assert.equal(await notes.editor().locator('table tr').count(), 3);
  assert.equal(await notes.editor().locator('table th').count(), 3);
  assert.doesNotMatch(await notes.editor().textContent(), /\/tab/);
  await notes.editor().locator('p').last().click();
  await page.keyboard.type('@');
  await page.getByRole('listbox', { name: 'Mention' }).waitFor();
  await page.keyboard.press('Tab');
  await page.getByTestId('qel-block').waitFor();
  assert.equal(await page.getByTestId('qel-block').getAttribute('data-status'), 'prompt');
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'notes-page.png') });

  const origin = new URL(core.address).origin;
  const token = decodeURIComponent(/token=([^&]+)/.exec(new URL(core.address).hash)[1]);
  const outside = await fetch(`${origin}/asset?path=${encodeURIComponent(picked)}&token=${encodeURIComponent(token)}`);
  assert.equal(outside.status, 404);
  const anonymous = await fetch(`${origin}${src.replace(/&token=[^&]*/, '')}`);
  assert.equal(anonymous.status, 401);
  assert.equal(await anonymous.text(), 'Missing or invalid window token');
  const served = await fetch(`${origin}${src}`);
  assert.equal(served.status, 200);
  assert.equal(served.headers.get('content-type'), 'image/png');
});
