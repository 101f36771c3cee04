// The meetings views on a full account: the home and the list column drawn from 50 sessions
// and 20 preps (the most the core answers), and the week calendar placing 200 items.
import { createElement } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { bench, describe, vi } from 'vitest';
import { fakeCore } from '../src/testing/fakeCore';
import { at, coreUtc, prep, session } from '../src/testing/meetings';
import { placeOnDay, prepItems, sessionItems, weekDays } from '../src/views/meetings/calendarModel';
import { MeetingListColumn } from '../src/views/meetings/MeetingListColumn';
import { TodayHome } from '../src/views/meetings/TodayHome';

vi.mock('../src/ipc', async () => (await import('../src/testing/fakeCore')).ipcModule);

const now = Date.now();
const sessions = Array.from({ length: 50 }, (_, n) =>
  session(`s${n}`, now - (n + 1) * 5 * 3_600_000, n === 0 ? null : now - (n + 1) * 5 * 3_600_000 + 45 * 60_000, {
    total_segments: n % 7,
    stream_id: n % 10 === 3 ? 'st1' : undefined,
  }),
);
const preps = Array.from({ length: 20 }, (_, n) =>
  prep(`p${n}`, { scheduled_start_at: n % 3 === 0 ? '' : coreUtc(now + (n - 5) * 3_600_000), calendar_name: n % 2 ? 'Work' : '' }),
);
fakeCore.install({
  get_sessions: () => sessions,
  list_meeting_preps: () => preps,
  list_meeting_streams: () => [{ id: 'st1', name: 'Weekly', session_count: 5 }],
  get_archived_count: () => 3,
});

const host = document.createElement('div');
document.body.appendChild(host);
const root = createRoot(host);
const noop = () => undefined;
let key = 0;

// Mounts a fresh view and waits until its loaded content shows (`ready` is a text it then holds).
async function mount(element: ReturnType<typeof createElement>, ready: string) {
  flushSync(() => root.render(element));
  for (let turns = 0; !host.textContent?.includes(ready); turns += 1) {
    if (turns > 1000) throw new Error(`never showed ${ready}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
  flushSync(() => root.render(null));
}

// A second root that keeps each view loaded, so a bench can time a whole redraw of its content.
const keptHost = document.createElement('div');
document.body.appendChild(keptHost);
const kept = createRoot(keptHost);
const homeProps = (n: number) => ({ onNewMeeting: noop, onPrepMeeting: noop, onOpenSession: () => n, refreshKey: 0 });
const listProps = (n: number) => ({
  selectedId: `s${n % 5}`, onSelect: noop, onDelete: noop, onRename: noop, onNewMeeting: noop, onPrepMeeting: noop,
  onContinueMeeting: noop, refreshKey: 0,
});
let redraws = 0;

async function keep(element: ReturnType<typeof createElement>, ready: string) {
  flushSync(() => kept.render(element));
  for (let turns = 0; !keptHost.textContent?.includes(ready); turns += 1) {
    if (turns > 1000) throw new Error(`never showed ${ready}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

const items = [...prepItems(preps), ...sessionItems(sessions)];
const many = Array.from({ length: 200 }, (_, n) => ({ ...items[n % items.length], id: `i${n}`, start: at(n % 24, 0, (n % 9) - 4), end: at(n % 24, 50, (n % 9) - 4) }));
const week = weekDays(at(12));

describe('meetings', () => {
  bench('home with 50 sessions and 20 preps, loaded and drawn', async () => {
    await mount(
      createElement(TodayHome, { key: key++, onNewMeeting: noop, onPrepMeeting: noop, onOpenSession: noop, refreshKey: 0 }),
      'Recently closed',
    );
  });

  bench('list column with 50 sessions and 20 preps, loaded and drawn', async () => {
    await mount(
      createElement(MeetingListColumn, {
        key: key++, selectedId: 's3', onSelect: noop, onDelete: noop, onRename: noop, onNewMeeting: noop, onPrepMeeting: noop,
        onContinueMeeting: noop, refreshKey: 0,
      }),
      'Show 3 archived',
    );
  });

  // New callbacks or a new selection: every row of the loaded view is drawn again.
  bench('home redraw, loaded', () => {
    flushSync(() => kept.render(createElement(TodayHome, homeProps(redraws++))));
  }, { setup: () => keep(createElement(TodayHome, homeProps(0)), 'Recently closed') });

  bench('list column redraw, loaded', () => {
    flushSync(() => kept.render(createElement(MeetingListColumn, listProps(redraws++))));
  }, { setup: () => keep(createElement(MeetingListColumn, listProps(0)), 'Show 3 archived') });

  bench('week placement of 200 items', () => {
    let placed = 0;
    for (const day of week) for (const item of many) if (placeOnDay(item, day)) placed += 1;
    if (placed === 0) throw new Error('placed nothing');
  });
});
