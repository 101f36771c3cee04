// The page as a newcomer sees it at 700 x 700, the window's own default size (900 x 700) and
// 1280 x 800, with the chat panel open (its default) and closed (at 700 px it starts folded away
// and opens over the view): the home, a stored meeting, Settings, the notebook, the calendar's
// week and the prep, then the live view while recording. Nothing may scroll sideways or paint
// past its view into the chat panel, the view keeps room to read, and the limited-hardware card
// covers no control. Screenshots of each go to QV_E2E_ARTIFACTS/layout, their paths printed.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { insertSegment, recordingBrowserFixture, recordingSkip, sql, waitFor } from './harness.mjs';
import { layoutFaults } from './layoutFaults.mjs';
import { ChatPanel } from './pages/chatPanel.mjs';

const program = process.env.QV_PROGRAM;
const testData = process.env.QV_TEST_DATA;
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'layout');
const skip = recordingSkip(program, testData);
const fx = recordingBrowserFixture(testData, skip);

const kSizes = [{ width: 700, height: 700 }, { width: 900, height: 700 }, { width: 1280, height: 800 }];
// Below this width the chat panel starts folded away and opens over the view.
const kChatFoldsBelow = 820;
// The narrowest a view may be left beside the rail and an open chat panel.
const kMinViewWidth = 440;

async function screenshot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  const file = path.join(artifacts, name);
  // No hover label of the rail in the picture.
  await page.mouse.move(0, page.viewportSize().height - 1, { steps: 4 });
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await page.screenshot({ path: file });
  console.log(`# screenshot: ${file}`);
}

// The view's entering spring and the chat panel's slide run on animation frames, which a busy
// machine spaces out past any fixed wait: the layout is read once the boxes of the view, the
// rail and the chat panel have held still over three readings 100 ms apart (or after 10 s).
async function settled(page) {
  await page.waitForTimeout(400);
  await page.evaluate(() => { window.__qelLayoutShapes = []; });
  await page.waitForFunction(() => {
    const boxes = [...document.querySelectorAll('nav, main, section, aside, [data-view-area]')].map((el) => {
      const r = el.getBoundingClientRect();
      return [Math.round(r.left), Math.round(r.width), Math.round(r.height)];
    });
    const shapes = window.__qelLayoutShapes;
    shapes.push(JSON.stringify([document.scrollingElement.scrollWidth, boxes]));
    return shapes.length >= 3 && shapes.slice(-3).every((shape) => shape === shapes.at(-1));
  }, null, { polling: 100, timeout: 10000 }).catch(() => undefined);
}

async function checkLayout(page, what, minWidth = kMinViewWidth) {
  await settled(page);
  const faults = await page.evaluate(layoutFaults, minWidth);
  if (faults.length > 0) await screenshot(page, `fault-${what.replaceAll(' ', '-')}.png`);
  assert.deepEqual(faults, [], `${what}: ${faults.join('; ')}`);
}

const rail = (page, name) => page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name, exact: true });

async function setChat(page, open) {
  const chat = new ChatPanel(page);
  const opener = page.getByRole('button', { name: 'Open chat' });
  await chat.panel().or(opener).first().waitFor();
  const shown = await chat.panel().isVisible();
  if (shown === open) return;
  if (open) await page.getByRole('button', { name: 'Open chat' }).click();
  else await chat.panel().getByRole('button', { name: 'Hide chat' }).click();
  await (open ? chat.panel().waitFor() : chat.panel().waitFor({ state: 'hidden' }));
}

test('every view fits the default window and 1280 x 800, with the chat panel open and closed', { skip }, async () => {
  const { page } = await fx.openSignedIn(program, kSizes[0]);
  const db = fx.paths.dbPath;
  const ipc = (command, args) => page.evaluate(([c, a]) => window.qelIpc.invoke(c, a), [command, args]);

  // A prep with a document, and the stored meeting it became.
  const prepId = await ipc('create_meeting_prep', { title: 'Acme renewal with the procurement team' });
  const bytes = [...Buffer.from('Q3 plan: renew 40 seats by June 30; legal reviews the data terms.')];
  await ipc('process_prep_document_bytes', { prepId, filename: 'Q3 plan.txt', bytes });
  const scope = sql(db, `SELECT local_scope FROM meeting_prep WHERE id = '${prepId}'`)[0];
  sql(db, `INSERT INTO sessions (id, title, started_at, ended_at, total_segments, local_scope)
           VALUES ('layout-meeting', 'Acme renewal with the procurement team', datetime('now', '-50 minutes'),
                   datetime('now', '-8 minutes'), 3, '${scope}')`);
  sql(db, `UPDATE meeting_prep SET session_id = 'layout-meeting' WHERE id = '${prepId}'`);
  for (let i = 0; i < 3; i++)
    insertSegment(db, 'layout-meeting', { seq: i, text: `We agreed on point ${i + 1} of the renewal.`, start: i * 4 });
  // The machine as a 2-core one reads: the limited-hardware card shows (a dismissal at sign-in, on
  // a machine that is one, is forgotten here and by the data folder, which gives it back to the
  // page at every load), and the checks below see whether it lies over any control.
  await page.route('**/ipc/get_hardware_profile', (route) => route.fulfill({
    contentType: 'application/json',
    body: JSON.stringify({ chip_name: 'Test CPU', total_ram_gb: 8, total_cores: 2, perf_cores: 2, efficiency_cores: 0, low_spec: true }),
  }));

  await page.evaluate(() => localStorage.removeItem('quorvane.lowspec.dismissed'));
  await ipc('set_page_mark', { key: 'quorvane.lowspec.dismissed', value: 'false' });
  for (const size of kSizes) {
    // Each size as a window opened at it: the chat panel takes its first width from the window.
    await page.setViewportSize(size);
    await page.reload();
    await page.waitForFunction(() => window.__QEL_REACT_BOOTED__ === true);
    await page.getByRole('region', { name: 'Today' }).waitFor();
    await page.getByText('Limited hardware detected').waitFor();
    const tag = `${size.width}x${size.height}`;
    const folds = size.width < kChatFoldsBelow;
    if (folds) {
      await page.getByRole('button', { name: 'Open chat' }).waitFor();
      assert.equal(await new ChatPanel(page).panel().count(), 0, `the chat starts folded away at ${tag}`);
    }
    for (const open of folds ? [false] : [true, false]) {
      const chat = open ? 'chat' : 'nochat';
      await setChat(page, open);

      await rail(page, 'Today').click();
      await page.getByRole('region', { name: 'Today' }).waitFor();
      await checkLayout(page, `home ${tag} ${chat}`);
      if (open || folds) await screenshot(page, `home-${tag}.png`);

      await page.getByRole('region', { name: 'Recently closed' }).getByText('Acme renewal with the procurement team').click();
      await page.getByRole('region', { name: 'Prep documents' }).waitFor();
      await checkLayout(page, `stored meeting ${tag} ${chat}`);
      if (open || folds) await screenshot(page, `meeting-${tag}.png`);

      await rail(page, 'Settings').click();
      await page.getByRole('region', { name: 'Settings' }).waitFor();
      await checkLayout(page, `settings ${tag} ${chat}`);
      if (open || folds) await screenshot(page, `settings-${tag}.png`);

      await rail(page, 'Notes').click();
      await page.getByRole('tree', { name: 'Notebook' }).waitFor();
      await checkLayout(page, `notebook ${tag} ${chat}`);
      if (open || folds) await screenshot(page, `notebook-${tag}.png`);

      await rail(page, 'Meetings').click();
      await page.getByTestId('week-day').nth(6).waitFor();
      await checkLayout(page, `calendar week ${tag} ${chat}`);
      if (open || folds) await screenshot(page, `calendar-${tag}.png`);

      await rail(page, 'Today').click();
      await page.getByRole('button', { name: 'Open meeting Acme renewal with the procurement team' }).first().click();
      await page.getByRole('region', { name: 'Documents' }).waitFor();
      await checkLayout(page, `prep ${tag} ${chat}`);
      if (open || folds) await screenshot(page, `prep-${tag}.png`);
    }
  }

  // Opened in a narrow window, the chat lies over the view's edge and leaves the view its width.
  // The window is opened at that size, as above: opened right after a resize, before the page had
  // seen its new width, the chat opened beside the view as in a wide window.
  await page.setViewportSize(kSizes[0]);
  await page.reload();
  await page.waitForFunction(() => window.__QEL_REACT_BOOTED__ === true);
  await page.getByRole('region', { name: 'Today' }).waitFor();
  await setChat(page, true);
  await checkLayout(page, 'home 700x700 chat over the view');
  await screenshot(page, 'home-700x700-chat.png');
  await setChat(page, false);

  // The live view, recording, at every size (it has no chat panel).
  await page.getByRole('button', { name: 'Meet Now' }).click();
  await page.getByText(/^● LIVE · /).waitFor();
  for (const size of kSizes) {
    await page.setViewportSize(size);
    await checkLayout(page, `live view ${size.width}x${size.height}`);
    await screenshot(page, `live-${size.width}x${size.height}.png`);
  }
  await page.getByRole('button', { name: 'End', exact: true }).click();
  await waitFor(async () => !(await page.getByText(/^● LIVE · /).isVisible()), 'the recording to end', 20000);
});
