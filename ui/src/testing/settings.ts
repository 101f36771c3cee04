// A fake core for the settings view: a signed-in personal account, an empty integrations home
// and a machine with a model, each replaceable per test.
import type { IntegrationRun, IntegrationSource, IntegrationsHome, ModelInfo } from '../ipc-types';
import { fakeCore } from './fakeCore';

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

export const speechModel = (name: string, is_downloaded = true): ModelInfo => ({ name, display_name: `Whisper ${name}`, size_mb: 500, is_downloaded });

export function installSettingsCore(integrations: IntegrationsHome = home()) {
  fakeCore.install({
    'plugin:app|version': () => '0.9.4',
    get_account_identity: () => ({ mode: 'personal', email: 'pat@example.com', orgId: null, orgName: null }),
    get_auth_token: () => 'device-token',
    get_integrations_home: () => integrations,
    run_due_integration_sync: () => null,
    get_user_profile: () => [],
    update_user_profile: () => null,
    get_hardware_profile: () => ({ chip_name: 'Test CPU', total_ram_gb: 16, total_cores: 8, perf_cores: 4, efficiency_cores: 4 }),
    get_llm_config: () => ({ model_name: 'gemma.gguf', threads: 4, threads_batch: 4, context_size: 65536, batch_size: 1024, gpu_layers: 99, preset: 'balanced' }),
    list_llm_models: () => [{ name: 'gemma.gguf', display_name: 'Gemma', size_mb: 4520 }],
  });
}
