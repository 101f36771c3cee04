// A fake core for the settings view: a signed-in personal account, an empty integrations home
// and a machine with a model, each replaceable per test.
import type { IntegrationsHome, ModelInfo } from '../ipc-types';
import { fakeCore } from './fakeCore';
import { home } from './integrationRecords';

export { home, run, source } from './integrationRecords';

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
    get_llm_status: () => ({ status: 'ready', model_available: true, models_dir: '/data/llm-models' }),
    // The AI tab reads the speech models again as it opens; the tests give them as the tab's input.
    list_models: () => [],
  });
}
