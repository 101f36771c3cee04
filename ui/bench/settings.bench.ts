// The integrations panel on a full machine: seven sources in every state and eight recent runs,
// loaded and drawn, its first draw alone, and redrawn once loaded (a new busy row or banner draws
// every row again).
import { createElement } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { bench, describe, vi } from 'vitest';
import { fakeCore } from '../src/testing/fakeCore';
import { IntegrationsPanel } from '../src/views/settings/IntegrationsPanel';
import { fullIntegrations, kFullIntegrationsLoaded } from './fixtures';

vi.mock('../src/ipc', async () => (await import('../src/testing/fakeCore')).ipcModule);

fakeCore.install({ get_integrations_home: () => fullIntegrations, run_due_integration_sync: () => null });

const host = document.createElement('div');
document.body.appendChild(host);
const root = createRoot(host);
let key = 0;

async function loaded(target: HTMLElement) {
  for (let turns = 0; !target.textContent?.includes(kFullIntegrationsLoaded); turns += 1) {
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
