// Integration records for the settings view's tests and the page benches; no test runner here,
// so a bench page in a browser can use them too.
import type { IntegrationRun, IntegrationSource, IntegrationsHome } from '../ipc-types';

export function source(id: string, over: Partial<IntegrationSource> = {}): IntegrationSource {
  return { id, health: 'not_connected', action_kind: null, action_label: null, ...over };
}

export function run(id: string, over: Partial<IntegrationRun> = {}): IntegrationRun {
  return {
    id, source_id: 'ics_files', started_at: '2026-06-03 10:00:00', status: 'completed',
    source_item_count: 0, imported_count: 0, prep_count: 0, proposal_count: 0, failure_count: 0, ...over,
  };
}

export function home(over: Partial<IntegrationsHome> = {}): IntegrationsHome {
  return {
    sources: [], recent_runs: [], prep_candidates: 0, people_count: 0,
    background_sync: { enabled: false, autostart_registered: false, launch_mode: 'visible' }, ...over,
  };
}
