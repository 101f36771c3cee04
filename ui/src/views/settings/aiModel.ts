// The AI tab's fixed choices and the texts it derives from the core's records.
import type { HardwareProfile, LlmConfig, LlmModelFile, PresetChoices } from '../../ipc-types';

export const PRESETS = [
  { key: 'battery', label: 'Battery Saver' },
  { key: 'balanced', label: 'Balanced' },
  { key: 'quality', label: 'Best Quality' },
  { key: 'speed', label: 'Fastest' },
] as const;

// A preset card's two lines: what the core says that preset runs on this machine (model file,
// threads, memory window, CPU when no layer goes to a GPU); none when the core has not said.
export function presetLines(choices: PresetChoices | undefined, key: string): [string, string] | null {
  const c = choices?.presets.find((p) => p.preset === key);
  if (!c) return null;
  const model = c.model_name || 'no model file';
  return [`${model} · ${c.threads}t`, `${Math.round(c.context_size / 1024)}K ctx${c.gpu_layers === 0 ? ' · CPU' : ''}`];
}

// What the model file's own header says, joined for one line; null when it says nothing.
export function modelFileLine(file: LlmModelFile | undefined): string | null {
  if (!file) return null;
  const parts = [
    file.model_label && file.model_label !== file.name ? file.model_label : null,
    file.architecture ? `${file.architecture} architecture` : null,
    file.parameters ? `${file.parameters} parameters` : null,
    file.context_length ? `trained for ${Math.round(file.context_length / 1024)}K tokens` : null,
    file.layers ? `${file.layers} layers` : null,
  ].filter((p): p is string => p !== null);
  return parts.length > 0 ? parts.join(' · ') : null;
}

export const CONTEXT_CHOICES: readonly [number, string][] = [
  [8192, '8K'],
  [16384, '16K'],
  [32768, '32K'],
  [65536, '64K (recommended)'],
  [131072, '128K'],
];

export const BATCH_CHOICES: readonly [number, string][] = [
  [256, '256 (lightest)'],
  [512, '512'],
  [1024, '1024 (balanced)'],
  [2048, '2048'],
  [4096, '4096 (fastest)'],
];

// What the editor holds before the launch settings are read.
export const EDITOR_START: LlmConfig = {
  model_name: '',
  threads: 0,
  threads_batch: 0,
  context_size: 65536,
  batch_size: 1024,
  gpu_layers: 99,
  preset: '',
};

// The slider maximum while the hardware profile is unknown.
const kUnknownCores = 14;

export function coreCount(hardware: HardwareProfile | null): number {
  return hardware?.total_cores ?? kUnknownCores;
}

// The split into performance and efficiency cores only where the processor has both kinds.
export function hardwareLine(h: HardwareProfile): string {
  const line = `${h.chip_name ?? ''} · ${h.total_ram_gb ?? 0} GB · ${h.total_cores ?? 0} cores`;
  return (h.perf_cores ?? 0) > 0 && (h.efficiency_cores ?? 0) > 0 ? `${line} (${h.perf_cores}P + ${h.efficiency_cores}E)` : line;
}

// Where speech and the local model compute: the GPU the core found, or the processor.
export function gpuLine(h: HardwareProfile): string {
  if (!h.gpu_name) return 'No GPU found: speech and the local model run on the processor';
  const mb = h.gpu_memory_mb ?? 0;
  return mb > 0 ? `GPU: ${h.gpu_name} · ${(mb / 1024).toFixed(1)} GB` : `GPU: ${h.gpu_name}`;
}

// A launch-settings record with every editor field, the start values filling gaps.
export function editorValues(config: Partial<LlmConfig> | null): LlmConfig {
  const c = config ?? {};
  const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
  return {
    model_name: typeof c.model_name === 'string' ? c.model_name : '',
    threads: num(c.threads, EDITOR_START.threads),
    threads_batch: num(c.threads_batch, EDITOR_START.threads_batch),
    context_size: num(c.context_size, EDITOR_START.context_size),
    batch_size: num(c.batch_size, EDITOR_START.batch_size),
    gpu_layers: num(c.gpu_layers, EDITOR_START.gpu_layers),
    preset: typeof c.preset === 'string' ? c.preset : '',
  };
}

export interface EditorWarnings {
  threads: string | null;
  context: string | null;
  gpu: string | null;
}

// `gpu` false: the server has no GPU back end, so a low layer count slows nothing down.
export function editorWarnings(v: LlmConfig, cores: number, gpu: boolean | null = null): EditorWarnings {
  let context: string | null = null;
  if (v.context_size >= 131072) context = 'Uses a lot of memory — make sure you have 32 GB or more.';
  else if (v.context_size <= 16384) context = 'May forget earlier parts of long meetings.';
  return {
    threads: v.threads >= cores ? 'Using every core — other apps may slow down.' : null,
    context,
    gpu: gpu !== false && v.gpu_layers < 50 ? 'Low GPU — replies will be much slower.' : null,
  };
}

export function statusText(status: string, modelName: string | null): string {
  if (status === 'ready' && modelName !== null) return `Running — ${modelName}`;
  if (status === 'loading') return 'Getting ready...';
  if (status === 'error') return 'Something went wrong loading the AI';
  if (status === 'unloaded') return 'Asleep (memory freed)';
  return 'Idle';
}
