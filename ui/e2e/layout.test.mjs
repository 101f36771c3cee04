// The page as a newcomer sees it at the window's own default size (900 x 700) and at 1280 x 800,
// with the chat panel open (its default) and closed: the home, a stored meeting, Settings, the
// notebook and the prep, then the live view while recording. Nothing may scroll sideways or paint
// past its view into the chat panel, the view keeps room to read, and the limited-hardware card
// covers no control. Screenshots of each go to QV_E2E_ARTIFACTS/layout, their paths printed.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { insertSegment, recordingBrowserFixture, recordingSkip, sql, waitFor } from './harness.mjs';
import { ChatPanel } from './pages/chatPanel.mjs';

const program = process.env.QV_PROGRAM;
const testData = process.env.QV_TEST_DATA;
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'layout');
const skip = recordingSkip(program, testData);
const fx = recordingBrowserFixture(testData, skip);

const kSizes = [{ width: 900, height: 700 }, { width: 1280, height: 800 }];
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

// What is wrong with the layout on screen: sideways scrolling anywhere, content of the view
// painted past its right edge (under the chat panel), a view too narrow to read, controls the
// limited-hardware card lies over, and an empty input whose placeholder does not fit it.
function layoutFaults(minWidth) {
  const faults = [];
  const name = (el) => `${el.tagName.toLowerCase()}${el.getAttribute('aria-label') ? `[${el.getAttribute('aria-label')}]` : ''}` +
    `.${[...el.classList].slice(0, 3).join('.')} "${(el.textContent ?? '').trim().slice(0, 40)}"`;
  const root = document.scrollingElement;
  if (root.scrollWidth > window.innerWidth + 1) faults.push(`the page scrolls sideways (${root.scrollWidth} > ${window.innerWidth})`);
  // A box that scrolls sideways, with the element that reaches furthest right inside it.
  for (const el of document.querySelectorAll('*')) {
    const style = getComputedStyle(el);
    if ((style.overflowX === 'auto' || style.overflowX === 'scroll') && el.scrollWidth > el.clientWidth + 1) {
      const edge = el.getBoundingClientRect().left + el.clientWidth;
      let widest = null;
      for (const inner of el.querySelectorAll('*')) {
        const r = inner.getBoundingClientRect();
        if (r.width > 0 && r.right > edge + 1 && (!widest || r.right > widest.getBoundingClientRect().right)) widest = inner;
      }
      faults.push(`${name(el)} scrolls sideways (${el.scrollWidth} > ${el.clientWidth})${widest ? `, by ${name(widest)}` : ''}`);
    }
  }
  const view = document.querySelector('[data-view-area]');
  if (view) {
    const box = view.getBoundingClientRect();
    if (box.width < minWidth) faults.push(`the view is ${Math.round(box.width)} px wide, under ${minWidth}`);
    const clipped = (el) => {
      for (let p = el.parentElement; p && p !== view; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (s.overflowX !== 'visible') return true;
      }
      return false;
    };
    for (const el of view.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(el).position === 'fixed') continue;
      if (r.right > box.right + 1 && !clipped(el)) faults.push(`${name(el)} runs ${Math.round(r.right - box.right)} px past the view`);
    }
  }
  // What of an element is on screen: its box cut by every box around it that clips (a control
  // scrolled out of its view lies under the card's place but is not covered by it).
  const shown = (el) => {
    let { left, top, right, bottom } = el.getBoundingClientRect();
    for (let p = el.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const b = p.getBoundingClientRect();
      left = Math.max(left, b.left);
      top = Math.max(top, b.top);
      right = Math.min(right, b.right);
      bottom = Math.min(bottom, b.bottom);
    }
    return { left, top, right, bottom, width: right - left, height: bottom - top };
  };
  const card = document.querySelector('[data-hardware-warning]');
  if (card) {
    const c = card.getBoundingClientRect();
    for (const control of document.querySelectorAll('button, a, input, select, textarea, [role="button"]')) {
      if (card.contains(control)) continue;
      const r = shown(control);
      if (r.width <= 0 || r.height <= 0) continue;
      if (r.left < c.right && r.right > c.left && r.top < c.bottom && r.bottom > c.top) faults.push(`the hardware card covers ${name(control)}`);
    }
  }
  // An empty input shows its placeholder whole: a text box by growing to it, a one-line field by
  // being wide enough for it.
  for (const el of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
    const r = shown(el);
    if (r.width <= 0 || r.height <= 0 || el.value !== '' || el.placeholder === '') continue;
    const s = getComputedStyle(el);
    let cut;
    if (el.tagName === 'TEXTAREA') {
      cut = el.scrollHeight > el.clientHeight + 1;
    } else {
      const pen = document.createElement('canvas').getContext('2d');
      pen.font = s.font;
      cut = pen.measureText(el.placeholder).width > el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) + 1;
    }
    if (cut) faults.push(`the placeholder of ${name(el)} does not fit: "${el.placeholder}"`);
  }
  return faults.slice(0, 12);
}

async function checkLayout(page, what, minWidth = kMinViewWidth) {
  await page.waitForTimeout(400);   // the view's entering spring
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
  // The machine as a 2-core one reads: the limited-hardware card shows (it comes back on every
  // start), and the checks below see whether it lies over any control.
  await page.route('**/ipc/get_hardware_profile', (route) => route.fulfill({
    contentType: 'application/json',
    body: JSON.stringify({ chip_name: 'Test CPU', total_ram_gb: 8, total_cores: 2, perf_cores: 2, efficiency_cores: 0, low_spec: true }),
  }));

  for (const size of kSizes) {
    // Each size as a window opened at it: the chat panel takes its first width from the window.
    await page.setViewportSize(size);
    await page.reload();
    await page.waitForFunction(() => window.__QEL_REACT_BOOTED__ === true);
    await page.getByRole('region', { name: 'Today' }).waitFor();
    await page.getByText('Limited hardware detected').waitFor();
    const tag = `${size.width}x${size.height}`;
    for (const open of [true, false]) {
      const chat = open ? 'chat' : 'nochat';
      await setChat(page, open);

      await rail(page, 'Today').click();
      await page.getByRole('region', { name: 'Today' }).waitFor();
      await checkLayout(page, `home ${tag} ${chat}`);
      if (open) await screenshot(page, `home-${tag}.png`);

      await page.getByRole('region', { name: 'Recently closed' }).getByText('Acme renewal with the procurement team').click();
      await page.getByRole('region', { name: 'Prep documents' }).waitFor();
      await checkLayout(page, `stored meeting ${tag} ${chat}`);
      if (open) await screenshot(page, `meeting-${tag}.png`);

      await rail(page, 'Settings').click();
      await page.getByRole('region', { name: 'Settings' }).waitFor();
      await checkLayout(page, `settings ${tag} ${chat}`);
      if (open) await screenshot(page, `settings-${tag}.png`);

      await rail(page, 'Notes').click();
      await page.getByRole('tree', { name: 'Notebook' }).waitFor();
      await checkLayout(page, `notebook ${tag} ${chat}`);
      if (open) await screenshot(page, `notebook-${tag}.png`);

      await rail(page, 'Today').click();
      await page.getByRole('button', { name: 'Open meeting Acme renewal with the procurement team' }).first().click();
      await page.getByRole('region', { name: 'Documents' }).waitFor();
      await checkLayout(page, `prep ${tag} ${chat}`);
      if (open) await screenshot(page, `prep-${tag}.png`);
    }
  }

  // The live view, recording, at both sizes (it has no chat panel).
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
