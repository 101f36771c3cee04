// The activity view of a busy worker: 50 groups of 20 tasks each, every kind of status, long
// results with markdown, and 12 tasks of no group; its first screen drawn, every card drawn,
// drawn once loaded, and redrawn by a poll.
import { createElement } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { bench, describe, vi } from 'vitest';
import { fakeCore } from '../src/testing/fakeCore';
import { ActivityBuckets, ActivityFeed } from '../src/views/activity/ActivityFeed';
import { bucketed } from '../src/views/activity/activityModel';
import { busyActivity as busy, kBusyCards } from './fixtures';

vi.mock('../src/ipc', async () => (await import('../src/testing/fakeCore')).ipcModule);

fakeCore.install({ get_agent_activity: () => busy });

const host = document.createElement('div');
document.body.appendChild(host);
const root = createRoot(host);
let key = 0;

async function loaded(target: HTMLElement) {
  for (let turns = 0; !target.querySelector('article'); turns += 1) {
    if (turns > 1000) throw new Error('the feed never loaded');
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// The feed draws its later cards in idle moments; here every moment it asks for is given at
// once, so the whole is timed without timer waits or looking for the last card.
const idle = new Map<number, () => void>();
let idleHandles = 0;
window.requestIdleCallback = (run) => {
  idle.set(++idleHandles, () => run({ didTimeout: false, timeRemaining: () => 50 }));
  return idleHandles;
};
window.cancelIdleCallback = (handle) => void idle.delete(handle);
function drawIdle(target: HTMLElement) {
  for (const [handle, run] of idle) {
    idle.delete(handle);
    flushSync(run);
  }
  if (target.querySelectorAll('article').length !== kBusyCards) throw new Error('not every card was drawn');
}

const noop = () => undefined;
const bucketsOf = (snap: typeof busy, k: number) =>
  createElement(ActivityBuckets, {
    key: k, snapshot: snap, now: Date.UTC(2026, 5, 17, 12), drafts: {}, onDraft: noop, onRespond: noop, onApprove: noop, onDismiss: noop, onSteer: noop,
  });
const keptHost = document.createElement('div');
document.body.appendChild(keptHost);
const kept = createRoot(keptHost);

describe('activity', () => {
  bench('bucket 50 groups of 20 tasks', () => {
    if (bucketed(busy).length === 0) throw new Error('measured nothing');
  });

  bench('buckets of 50 groups x 20 tasks, first screen drawn', () => {
    flushSync(() => root.render(bucketsOf(busy, key++)));
    flushSync(() => root.render(null));
  });

  // The first screen is drawn at once and the rest in the moments after it: this is the whole.
  bench('buckets of 50 groups x 20 tasks, every card drawn', () => {
    flushSync(() => root.render(bucketsOf(busy, key++)));
    drawIdle(host);
    flushSync(() => root.render(null));
  });

  // A poll answers a new snapshot with the same content: every object is new.
  bench('buckets of 50 groups x 20 tasks, redrawn by a poll', () => {
    flushSync(() => kept.render(bucketsOf(structuredClone(busy), 0)));
  }, {
    setup: () => {
      flushSync(() => kept.render(bucketsOf(busy, 0)));
      drawIdle(keptHost);
    },
  });

  bench('activity view of 50 groups x 20 tasks, loaded and drawn', async () => {
    flushSync(() => root.render(createElement(ActivityFeed, { key: key++ })));
    await loaded(host);
    flushSync(() => root.render(null));
  });
});
