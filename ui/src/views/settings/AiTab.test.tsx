import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HardwareProfile, LlmConfig } from '../../ipc-types';
import { fakeCore } from '../../testing/fakeCore';
import { installSettingsCore, speechModel } from '../../testing/settings';
import { SettingsPage } from './SettingsPage';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

// The core's launch settings, kept as the model commands keep them.
function llmCore(start: Partial<LlmConfig> = {}) {
  const core = {
    config: { model_name: 'gemma.gguf', threads: 4, threads_batch: 4, context_size: 65536, batch_size: 1024, gpu_layers: 99, preset: 'balanced', ...start },
  };
  fakeCore.install({
    get_llm_config: () => ({ ...core.config }),
    set_llm_preset: ({ preset }) => {
      core.config.preset = String(preset);
      return null;
    },
    set_llm_advanced_config: ({ configJson }) => {
      core.config = { ...(configJson as LlmConfig), preset: 'custom' };
      return null;
    },
  });
  return core;
}

async function mount(llmStatus = 'ready') {
  const onSwitch = vi.fn();
  const view = render(
    <SettingsPage
      models={[speechModel('large-v3-turbo'), speechModel('base', false), speechModel('small')]}
      activeModel="small"
      onSwitchModel={onSwitch}
      onModelsChanged={vi.fn()}
      llmStatus={llmStatus}
      onBack={vi.fn()}
      onSignOut={vi.fn()}
    />,
  );
  await flush();
  fireEvent.click(screen.getByRole('tab', { name: 'AI' }));
  await flush();
  return { onSwitch, view };
}

const openAdvanced = () => fireEvent.click(screen.getByRole('button', { name: /Advanced/ }));
const slider = (name: string) => screen.getByRole('slider', { name }) as HTMLInputElement;
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;

beforeEach(() => {
  fakeCore.reset();
  installSettingsCore();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe('the AI tab', () => {
  it('runs the core sliders 1 to 14 until the hardware profile arrives', async () => {
    let answer!: (h: HardwareProfile) => void;
    fakeCore.install({ get_hardware_profile: () => new Promise((resolve) => { answer = resolve; }) });
    await mount();
    openAdvanced();
    expect([slider('Response speed').min, slider('Response speed').max, slider('Analysis speed').max]).toEqual(['1', '14', '14']);
    answer({ chip_name: 'Test CPU', total_ram_gb: 16, total_cores: 8, perf_cores: 4, efficiency_cores: 4 });
    await flush();
    expect(slider('Response speed').max).toBe('8');
    expect(screen.getByText('Test CPU · 16 GB · 8 cores (4P + 4E)')).toBeTruthy();
  });

  // A split is only news where the processor has two kinds of core.
  it.each([
    { perf: 0, efficiency: 0 },
    { perf: 2, efficiency: 0 },
  ])('leaves out the core split for $perf performance and $efficiency efficiency cores', async ({ perf, efficiency }) => {
    fakeCore.install({ get_hardware_profile: () => ({ chip_name: 'Test CPU', total_ram_gb: 8, total_cores: 2, perf_cores: perf, efficiency_cores: efficiency }) });
    await mount();
    expect(screen.getByText('Test CPU · 8 GB · 2 cores')).toBeTruthy();
  });

  // The profile's GPU is where speech and the model run; a CPU-only machine is told so.
  it.each([
    { gpu: { gpu_name: 'AMD Radeon RX 7600 (RADV NAVI33)', gpu_memory_mb: 8192 }, line: 'GPU: AMD Radeon RX 7600 (RADV NAVI33) · 8.0 GB' },
    { gpu: { gpu_name: 'Intel(R) Graphics (ADL GT2)', gpu_memory_mb: null }, line: 'GPU: Intel(R) Graphics (ADL GT2)' },
    { gpu: { gpu_name: null, gpu_memory_mb: null }, line: 'No GPU found: speech and the local model run on the processor' },
  ])('names the GPU the hardware profile found: $line', async ({ gpu, line }) => {
    fakeCore.install({ get_hardware_profile: () => ({ chip_name: 'Test CPU', total_ram_gb: 16, total_cores: 8, ...gpu }) });
    await mount();
    expect(screen.getByText(line)).toBeTruthy();
  });

  const cpuRow = (preset: string) => ({ preset, model_name: 'tiny-random', threads: 2, context_size: 8192, gpu_layers: 0 });

  it('shows what each preset runs here, and says when every one runs on the CPU', async () => {
    llmCore({
      model_name: 'tiny-random', threads: 2, context_size: 8192, gpu_layers: 0,
      preset_choices: { gpu_backend: false, presets: ['battery', 'balanced', 'quality', 'speed'].map(cpuRow) },
    });
    await mount();
    expect(button(/^Balanced/).textContent).toBe('BalancedActivetiny-random · 2t8K ctx · CPU');
    expect(document.body.textContent).not.toMatch(/26B|E4B|E2B|64K|128K ctx/);
    expect(screen.getByText('The AI server here has no GPU back end, so every preset runs on the CPU with the same settings.')).toBeTruthy();
    openAdvanced();
    expect(screen.getByText(/Without a GPU back end the AI runs with its CPU settings/)).toBeTruthy();
    expect(screen.queryByText('! Low GPU — replies will be much slower.')).toBeNull();
    // What a save would store is replaced by the CPU settings, so nothing here takes an edit.
    const controls = [...screen.getAllByRole('slider'), ...['Memory window', 'Processing chunk'].map((name) => screen.getByRole('combobox', { name }))];
    expect(controls.map((c) => (c as HTMLInputElement).disabled)).toEqual([true, true, true, true, true]);
    expect(button('Saved').disabled).toBe(true);
    expect(button('Use recommended').disabled).toBe(false);
  });

  it('gives a preset no figures the core did not give', async () => {
    llmCore();
    await mount();
    expect(button(/^Battery Saver/).textContent).toBe('Battery Saver');
    expect(screen.queryByText(/no GPU back end/)).toBeNull();
  });

  it('warns at every core, at 128K, at 16K and 8K, and under 50 GPU layers', async () => {
    llmCore();
    await mount();
    openAdvanced();
    const warning = (text: string) => screen.queryByText(`! ${text}`) !== null;
    const everyCore = 'Using every core — other apps may slow down.';
    const memory = 'Uses a lot of memory — make sure you have 32 GB or more.';
    const forget = 'May forget earlier parts of long meetings.';
    const lowGpu = 'Low GPU — replies will be much slower.';
    expect([warning(everyCore), warning(memory), warning(forget), warning(lowGpu)]).toEqual([false, false, false, false]);
    fireEvent.change(slider('Response speed'), { target: { value: '8' } });
    expect(warning(everyCore)).toBe(true);
    expect(screen.getByText('8 / 8')).toBeTruthy();
    const memoryWindow = screen.getByRole('combobox', { name: 'Memory window' });
    for (const [size, want] of [['131072', memory], ['16384', forget], ['8192', forget], ['32768', null]] as const) {
      fireEvent.change(memoryWindow, { target: { value: size } });
      expect(warning(memory)).toBe(want === memory);
      expect(warning(forget)).toBe(want === forget);
    }
    fireEvent.change(slider('GPU use'), { target: { value: '49' } });
    expect(warning(lowGpu)).toBe(true);
    fireEvent.change(slider('GPU use'), { target: { value: '50' } });
    expect(warning(lowGpu)).toBe(false);
  });

  it('saves and reloads with its texts, and then no preset reads "Active"', async () => {
    const core = llmCore();
    await mount();
    openAdvanced();
    expect(button(/^Balanced/).textContent).toContain('Active');
    expect(button('Saved').disabled).toBe(true);
    fireEvent.change(slider('Analysis speed'), { target: { value: '6' } });
    expect(screen.getByText('Click Save & Reload to apply your changes. The AI will restart.')).toBeTruthy();
    fireEvent.click(button('Save & Reload'));
    expect(screen.getByRole('status', { name: 'Save status' }).textContent).toBe('Saving your choices...');
    await flush();
    expect(button('Reloading AI...').disabled).toBe(true);
    expect(screen.getByRole('status', { name: 'Save status' }).textContent).toBe('Reloading AI with your new choices...');
    expect(core.config.threads_batch).toBe(6);
    await advance(999);
    expect(screen.getByRole('status', { name: 'Save status' }).textContent).toBe('Reloading AI with your new choices...');
    await advance(1);
    expect(screen.getByRole('status', { name: 'Save status' }).textContent).toBe('✓ Saved');
    expect(screen.queryByText('Active')).toBeNull();
    await advance(2999);
    expect(screen.getByRole('status', { name: 'Save status' })).toBeTruthy();
    await advance(1);
    expect(screen.queryByRole('status', { name: 'Save status' })).toBeNull();
    expect(button('Saved').disabled).toBe(true);
  });

  it('keeps the edits after a failed save and shows the error for 5 s', async () => {
    llmCore();
    fakeCore.install({ set_llm_advanced_config: () => { throw new Error('Invalid config: threads'); } });
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount();
    openAdvanced();
    fireEvent.change(slider('GPU use'), { target: { value: '60' } });
    fireEvent.click(button('Save & Reload'));
    await flush();
    expect(screen.getByRole('status', { name: 'Save status' }).textContent).toBe("We couldn't save your changes. Please try again.");
    expect(log).toHaveBeenCalledWith('apply ai config failed:', expect.anything());
    expect(slider('GPU use').value).toBe('60');
    await advance(5000);
    expect(screen.queryByRole('status', { name: 'Save status' })).toBeNull();
    expect(button('Save & Reload').disabled).toBe(false);
  });

  it('disables every preset while one applies and marks the new one after', async () => {
    const core = llmCore();
    let release!: () => void;
    fakeCore.install({
      set_llm_preset: ({ preset }) => new Promise((resolve) => {
        release = () => {
          core.config.preset = String(preset);
          resolve(null);
        };
      }),
    });
    await mount();
    fireEvent.click(button(/Fastest/));
    expect(screen.getAllByRole('button', { name: /Battery Saver|Balanced|Best Quality|\.\.\./ }).every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(button(/^\.\.\./)).toBeTruthy();
    release();
    await flush();
    expect(button(/Fastest/).textContent).toContain('Active');
    expect(button(/Fastest/).disabled).toBe(false);
  });

  it.each([
    { status: 'ready', text: 'Running — gemma.gguf', sleep: true, wake: false },
    { status: 'loading', text: 'Getting ready...', sleep: true, wake: true },
    { status: 'error', text: 'Something went wrong loading the AI', sleep: true, wake: true },
    { status: 'unloaded', text: 'Asleep (memory freed)', sleep: false, wake: true },
    { status: 'idle', text: 'Idle', sleep: false, wake: true },
  ])('model $status: "$text"', async ({ status, text, sleep, wake }) => {
    await mount(status);
    expect(screen.getByRole('status', { name: 'AI status' }).textContent).toBe(text);
    expect(button('Sleep').disabled).toBe(!sleep);
    expect(button('Wake up').disabled).toBe(!wake);
    expect(button('Force quit').disabled).toBe(false);
  });

  it('says that no model is installed and where the file goes, until one starts', async () => {
    fakeCore.install({ get_llm_status: () => ({ status: 'not_downloaded', model_available: false, models_dir: '/home/pat/.local/share/q/llm-models' }) });
    await mount('error');
    expect(screen.getByRole('status', { name: 'AI status' }).textContent).toBe(
      'No language model is installed. Place a .gguf model file in /home/pat/.local/share/q/llm-models, then press Wake up.',
    );
    expect(button('Wake up').disabled).toBe(false);
  });

  it.each([
    { control: 'Wake up', command: 'initialize_llm', reason: 'No AI model found. Place a .gguf file in /home/pat/llm-models/' },
    { control: 'Force quit', command: 'force_kill_llm', reason: 'Force kill failed: no such process' },
    { control: /Fastest/, command: 'set_llm_preset', reason: 'Unknown preset: speed' },
  ])('shows why $command was refused under the model controls', async ({ control, command, reason }) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fakeCore.install({ [command]: () => { throw new Error(reason); } });
    await mount('unloaded');
    fireEvent.click(button(control));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(reason);
  });

  it('shows why the speech model could not be switched', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const onSwitch = vi.fn(() => Promise.reject(new Error("Failed to load model 'large-v3-turbo': bad magic")));
    render(
      <SettingsPage models={[speechModel('large-v3-turbo'), speechModel('small')]} activeModel="small" onSwitchModel={onSwitch}
        onModelsChanged={vi.fn()} llmStatus="ready" onBack={vi.fn()} onSignOut={vi.fn()} />,
    );
    await flush();
    fireEvent.click(screen.getByRole('tab', { name: 'AI' }));
    await flush();
    fireEvent.change(screen.getByRole('combobox', { name: 'Active model' }), { target: { value: 'large-v3-turbo' } });
    await flush();
    expect(screen.getByRole('alert').textContent).toBe("Failed to load model 'large-v3-turbo': bad magic");
  });

  it('lists the model files as the core names them, says what the file in use says, and loads the one chosen', async () => {
    fakeCore.install({
      list_llm_models: () => [
        { name: 'gemma.gguf', display_name: 'Gemma 4 E4B (4.5 GB) — Great quality', size_mb: 4520, architecture: 'gemma3', model_label: 'Gemma 3n E4B It', parameters: '4B', context_length: 32768, layers: 35 },
        { name: 'tiny.gguf', display_name: 'tiny (12 MB)', size_mb: 12, architecture: null, model_label: null, parameters: null, context_length: null, layers: null },
      ],
      load_llm_model: () => null,
    });
    await mount();
    const list = screen.getByRole('combobox', { name: /Active Model/ }) as HTMLSelectElement;
    expect([...list.options].map((o) => o.textContent)).toEqual(['Gemma 4 E4B (4.5 GB) — Great quality', 'tiny (12 MB)']);
    expect(screen.getByText('From the model file: Gemma 3n E4B It · gemma3 architecture · 4B parameters · trained for 32K tokens · 35 layers')).toBeTruthy();
    expect(list.value).toBe('gemma.gguf');
    fireEvent.change(list, { target: { value: 'tiny.gguf' } });
    await flush();
    expect(fakeCore.calls('load_llm_model')).toEqual([{ modelName: 'tiny.gguf' }]);
  });

  it('says what to place where without a speech model, and hands a list read since on to the root', async () => {
    const placed = [speechModel('large-v3-turbo'), speechModel('distil-large-v3.5', false)];
    fakeCore.install({
      ensure_accuracy_model: () => ({ available: false, downloading: false, models_dir: '/home/pat/.local/share/com.quorvane.listener/models' }),
      list_models: () => placed,
    });
    const onModelsChanged = vi.fn();
    render(
      <SettingsPage models={[speechModel('large-v3-turbo', false), speechModel('distil-large-v3.5', false)]} activeModel="distil-large-v3.5"
        onSwitchModel={vi.fn()} onModelsChanged={onModelsChanged} llmStatus="ready" onBack={vi.fn()} onSignOut={vi.fn()} />,
    );
    await flush();
    fireEvent.click(screen.getByRole('tab', { name: 'AI' }));
    await flush();
    expect(screen.getByRole('status', { name: 'Speech model' }).textContent).toBe(
      'No approved whisper model available. Install large-v3-turbo or distil-large-v3.5. Place ggml-large-v3-turbo.bin (preferred) or ' +
        'ggml-distil-large-v3.5.bin in /home/pat/.local/share/com.quorvane.listener/models. The next start uses it; no restart is needed.',
    );
    expect(screen.queryByRole('combobox', { name: 'Active model' })).toBeNull();
    expect(onModelsChanged).toHaveBeenCalledWith(placed);
  });

  it('offers the downloaded speech models and switches through the root', async () => {
    const { onSwitch } = await mount();
    const list = screen.getByRole('combobox', { name: 'Active model' }) as HTMLSelectElement;
    expect([...list.options].map((o) => o.value)).toEqual(['large-v3-turbo', 'small']);
    expect(list.value).toBe('small');
    fireEvent.change(list, { target: { value: 'large-v3-turbo' } });
    expect(onSwitch).toHaveBeenCalledWith('large-v3-turbo');
  });
});
