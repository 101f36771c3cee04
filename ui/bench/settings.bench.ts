// The integrations panel on a full machine: seven sources in every state and eight recent runs,
// loaded and drawn, its first draw alone, and redrawn once loaded (a new busy row or banner draws
// every row again).
import { createElement } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { bench, describe, vi } from 'vitest';
import { fakeCore } from '../src/testing/fakeCore';
import { home, run, source } from '../src/testing/settings';
import { IntegrationsPanel } from '../src/views/settings/IntegrationsPanel';
import { KNOWN_SOURCES } from '../src/views/settings/integrationsModel';

vi.mock('../src/ipc', async () => (await import('../src/testing/fakeCore')).ipcModule);

const kHealth = ['connected', 'syncing', 'needs_attention', 'not_connected', 'manual_fallback'];
const record = home({
  sources: KNOWN_SOURCES.map((s, n) =>
    source(s.id, {
      health: kHealth[n % kHealth.length], action_kind: 'sync', action_label: 'Sync now', primary_count_label: `${n * 7} events`,
      last_success_at: '2026-06-03 10:00:00', next_scan_after: '2026-06-03 11:00:00', last_run_summary: `${n} added`,
      last_error: n % 3 === 0 ? 'Permission denied' : null,
    }),
  ),
  recent_runs: Array.from({ length: 8 }, (_, n) =>
    run(`r${n}`, { source_id: KNOWN_SOURCES[n % 7].id, source_item_count: n, imported_count: n % 3, status: n === 4 ? 'failed' : 'completed' })),
  prep_candidates: 12,
  people_count: 40,
});
fakeCore.install({ get_integrations_home: () => record, run_due_integration_sync: () => null });

const host = document.createElement('div');
document.body.appendChild(host);
const root = createRoot(host);
let key = 0;

async function loaded(target: HTMLElement) {
  for (let turns = 0; !target.textContent?.includes('3 checked'); turns += 1) {
    if (turns > 1000) throw new Error('the panel never loaded');
    await new Promise((resolve) => setImmediate(resolve));
  }
}

const keptHost = document.createElement('div');
document.body.appendChild(keptHost);
const kept = createRoot(keptHost);
let version = 0;

describe('settings', () => {
  bench('integrations panel with 7 sources and 8 runs, loaded and drawn', async () => {
    flushSync(() => root.render(createElement(IntegrationsPanel, { key: key++, appVersion: '1.0.0' })));
    await loaded(host);
    flushSync(() => root.render(null));
  });

  // The first of the two frames above: the panel as it stands before the core's record is there.
  bench('integrations panel with 7 sources and 8 runs, first draw', () => {
    flushSync(() => root.render(createElement(IntegrationsPanel, { key: key++, appVersion: '1.0.0' })));
    flushSync(() => root.render(null));
  });

  bench('integrations panel redraw, loaded', () => {
    flushSync(() => kept.render(createElement(IntegrationsPanel, { appVersion: `1.0.${version++}` })));
  }, {
    setup: async () => {
      flushSync(() => kept.render(createElement(IntegrationsPanel, { appVersion: '1.0.0' })));
      await loaded(keptHost);
    },
  });
});
