// The AI tab: the speech model for meetings, and the local language model's preset, launch
// settings, model file and power. The page keeps no model state of its own: after every change
// it reads the launch settings back, and the status line follows the root's model status.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { invoke } from '../../ipc';
import type { HardwareProfile, LlmConfig, LlmModelFile, ModelInfo } from '../../ipc-types';
import {
  BATCH_CHOICES, CONTEXT_CHOICES, coreCount, EDITOR_START, editorValues, editorWarnings, gpuLine, hardwareLine, modelFileLine, PRESETS,
  presetLines, statusText,
} from './aiModel';
import { Section } from './Section';
import { FailureNote } from '../../components/FailureNote';
import { useActionFailure } from '../../hooks/useActionFailure';
import { NO_SPEECH_MODEL_ERROR, noModelText, speechModelHelp } from '../../text';

// How long "Reloading AI..." shows before the settings are read back, and how long the outcome
// of a save stays before the status returns to idle.
const kReloadWaitMs = 1000;
const kSavedShownMs = 3000;
const kErrorShownMs = 5000;

type SaveStatus = 'idle' | 'saving' | 'reloading' | 'done' | 'error';

export interface AiTabProps {
  models: ModelInfo[];
  activeModel: string | null;
  // Rejects with the core's reason when the model could not be switched; shown under the list.
  onSwitchModel: (name: string) => void | Promise<unknown>;
  llmStatus: string;
  hardware: HardwareProfile | null;
  // The launch settings as last read; null before the first read answers.
  config: Partial<LlmConfig> | null;
  llmModels: LlmModelFile[];
  // Where a model file goes while none is installed (the core's folder; '' when it gave none),
  // or null when one is.
  noModelIn?: string | null;
  // Where a speech model file goes while none is installed, once the core said (null before).
  speechModelFolder?: string | null;
  // Reads the launch settings again; resolves once `config` holds the answer.
  reloadConfig: () => Promise<void>;
}

export function AiTab({
  models, activeModel, onSwitchModel, llmStatus, hardware, config, llmModels, noModelIn = null, speechModelFolder = null, reloadConfig,
}: AiTabProps) {
  const [values, setValues] = useState<LlmConfig>(() => (config ? editorValues(config) : EDITOR_START));
  const [dirty, setDirty] = useState(false);
  const [save, setSave] = useState<{ status: SaveStatus; text: string }>({ status: 'idle', text: '' });
  const [applying, setApplying] = useState<string | null>(null);
  const [advanced, setAdvanced] = useState(false);
  const [busy, setBusy] = useState(false);
  const timers = useRef<number[]>([]);
  // Why the last speech-model switch, and the last preset or model control, was refused.
  const speechFailure = useActionFailure();
  const modelFailure = useActionFailure();

  // Every read of the launch settings refills the editor.
  useEffect(() => {
    if (config) setValues(editorValues(config));
  }, [config]);

  useEffect(
    () => () => {
      for (const t of timers.current) window.clearTimeout(t);
    },
    [],
  );
  const later = (ms: number, fn: () => void) =>
    new Promise<void>((resolve) => {
      timers.current.push(
        window.setTimeout(() => {
          fn();
          resolve();
        }, ms),
      );
    });

  const edit = (patch: Partial<LlmConfig>) => {
    setValues((v) => ({ ...v, ...patch }));
    setDirty(true);
    setSave({ status: 'idle', text: '' });
  };

  const applyPreset = async (key: string) => {
    setApplying(key);
    await modelFailure.attempt('Failed to set preset:', async () => {
      await invoke('set_llm_preset', { preset: key });
      await reloadConfig();
    });
    setApplying(null);
  };

  const saveAndReload = async () => {
    setSave({ status: 'saving', text: 'Saving your choices...' });
    try {
      await invoke('set_llm_advanced_config', { configJson: { ...values, preset: 'custom' } });
      setSave({ status: 'reloading', text: 'Reloading AI with your new choices...' });
      await later(kReloadWaitMs, () => undefined);
      await reloadConfig();
      setSave({ status: 'done', text: 'Saved' });
      setDirty(false);
      void later(kSavedShownMs, () => setSave({ status: 'idle', text: '' }));
    } catch (err) {
      console.error('apply ai config failed:', err);
      setSave({ status: 'error', text: "We couldn't save your changes. Please try again." });
      void later(kErrorShownMs, () => setSave({ status: 'idle', text: '' }));
    }
  };

  const control = async (command: 'unload_llm' | 'force_kill_llm', failure: string) => {
    await modelFailure.attempt(failure, async () => {
      await invoke(command);
      await reloadConfig();
    });
  };

  const busyCall = async (call: () => Promise<unknown>, failure: string) => {
    setBusy(true);
    await modelFailure.attempt(failure, async () => {
      await call();
      await reloadConfig();
    });
    setBusy(false);
  };

  const cores = coreCount(hardware);
  const choices = config?.preset_choices;
  const gpu = choices?.gpu_backend ?? null;
  const warnings = editorWarnings(values, cores, gpu);
  // A server without a GPU back end starts the CPU settings whatever is saved.
  const locked = gpu === false;
  const ready = llmStatus === 'ready';
  const modelName = config ? editorValues(config).model_name : null;
  const saving = save.status === 'saving' || save.status === 'reloading';
  const dot =
    llmStatus === 'ready' ? 'bg-[var(--accent)]'
      : llmStatus === 'loading' ? 'animate-pulse bg-[var(--warning)]'
        : llmStatus === 'error' ? 'bg-[var(--danger)]'
          : 'bg-[var(--text-muted)]';
  const downloaded = models.filter((m) => m.is_downloaded);
  const fileLine = modelFileLine(llmModels.find((m) => m.name === modelName));

  return (
    <div className="flex flex-col gap-6">
      <Section title="Meeting transcription">
        {downloaded.length === 0 && models.length > 0 ? (
          <p role="status" aria-label="Speech model" className="text-sm text-[var(--warning-text)]">
            {NO_SPEECH_MODEL_ERROR} {speechModelHelp(speechModelFolder)}
          </p>
        ) : (
          <label className="flex flex-col gap-1 text-sm">
            Active model
            <select
              value={activeModel ?? ''}
              onChange={(e) => void speechFailure.attempt('[model] switch refused:', async () => onSwitchModel(e.target.value))}
              className="glass-input rounded-md px-2 py-1.5"
            >
              {downloaded.map((m) => (
                <option key={m.name} value={m.name}>
                  {m.display_name}
                </option>
              ))}
            </select>
          </label>
        )}
        <FailureNote text={speechFailure.text} />
      </Section>

      <Section title="AI on this computer">
        {hardware && <p className="text-sm text-[var(--text-secondary)]">{hardwareLine(hardware)}</p>}
        {hardware && <p className="text-sm text-[var(--text-secondary)]">{gpuLine(hardware)}</p>}
        <div className="grid grid-cols-4 gap-2">
          {PRESETS.map((p) => {
            const lines = presetLines(choices, p.key);
            return (
            <button
              key={p.key}
              type="button"
              disabled={applying !== null}
              onClick={() => void applyPreset(p.key)}
              className={
                'glass-button flex flex-col items-start rounded-md p-2 text-left ' +
                (applying !== null && applying !== p.key ? 'opacity-50' : '')
              }
            >
              <span className="text-sm font-medium">{applying === p.key ? '...' : p.label}</span>
              {config?.preset === p.key && <span className="text-xs text-[var(--accent-text)]">Active</span>}
              {lines && (
                <>
                  <span title={lines[0]} className="w-full truncate text-xs text-[var(--text-tertiary)]">{lines[0]}</span>
                  <span className="text-xs text-[var(--text-tertiary)]">{lines[1]}</span>
                </>
              )}
            </button>
            );
          })}
        </div>
        {gpu === false && (
          <p className="text-xs text-[var(--text-tertiary)]">
            The AI server here has no GPU back end, so every preset runs on the CPU with the same settings.
          </p>
        )}
        <p role="status" aria-label="AI status" className="flex items-center gap-2 text-sm">
          <span aria-hidden className={`h-2 w-2 rounded-full ${dot}`} />
          {noModelIn !== null && llmStatus !== 'ready' && llmStatus !== 'loading' ? noModelText(noModelIn || null, true) : statusText(llmStatus, modelName)}
        </p>

        <button type="button" aria-expanded={advanced} onClick={() => setAdvanced((o) => !o)} className="flex w-fit items-center gap-1 text-sm">
          <span aria-hidden className={advanced ? 'inline-block rotate-90' : 'inline-block'}>▸</span>
          Advanced
        </button>
        {advanced && (
          <div className="flex flex-col gap-3">
            {locked && (
              <p className="text-xs text-[var(--warning-text)]">
                Without a GPU back end the AI runs with its CPU settings, so they cannot be changed here.
              </p>
            )}
            <EditorRow label="Response speed" badge="speed" description="How many CPU cores write each word. More cores = faster replies but more battery." warning={warnings.threads}>
              <Slider label="Response speed" disabled={locked} min={1} max={cores} value={values.threads} shown={`${values.threads} / ${cores}`} onChange={(n) => edit({ threads: n })} />
            </EditorRow>
            <EditorRow label="Analysis speed" badge="speed" description="Cores used to read your question before writing. Higher = faster first word." warning={null}>
              <Slider label="Analysis speed" disabled={locked} min={1} max={cores} value={values.threads_batch} shown={`${values.threads_batch} / ${cores}`} onChange={(n) => edit({ threads_batch: n })} />
            </EditorRow>
            <EditorRow label="Memory window" badge="quality" description="How much of the meeting Qel can remember at once. Bigger = remembers more but uses more memory." warning={warnings.context}>
              <Choice label="Memory window" disabled={locked} choices={CONTEXT_CHOICES} value={values.context_size} onChange={(n) => edit({ context_size: n })} />
            </EditorRow>
            <EditorRow label="Processing chunk" badge="speed" description="How much text Qel reads at a time. Larger = faster for long prompts." warning={null}>
              <Choice label="Processing chunk" disabled={locked} choices={BATCH_CHOICES} value={values.batch_size} onChange={(n) => edit({ batch_size: n })} />
            </EditorRow>
            <EditorRow label="GPU use" badge="speed" description="How much of the AI runs on your computer's GPU. A built-in GPU shares memory with the CPU." warning={warnings.gpu}>
              <Slider label="GPU use" disabled={locked} min={0} max={99} value={values.gpu_layers} shown={String(values.gpu_layers)} onChange={(n) => edit({ gpu_layers: n })} />
            </EditorRow>
            <div className="flex items-center gap-3">
              <button
                type="button"
                disabled={!dirty || saving || locked}
                onClick={() => void saveAndReload()}
                className="rounded-md bg-[var(--accent)] px-3 py-1.5 text-sm text-[var(--text-inverse)] disabled:opacity-50"
              >
                {save.status === 'saving' ? 'Saving...' : save.status === 'reloading' ? 'Reloading AI...' : dirty ? 'Save & Reload' : 'Saved'}
              </button>
              {save.status !== 'idle' && (
                <span
                  role="status"
                  aria-label="Save status"
                  className={
                    'flex items-center gap-1.5 text-sm ' +
                    (save.status === 'error' ? 'text-[var(--danger-text)]' : save.status === 'done' ? 'text-[var(--accent-text)]' : '')
                  }
                >
                  {saving && <span aria-hidden className="h-2 w-2 animate-pulse rounded-full bg-[var(--warning)]" />}
                  {save.status === 'done' ? `✓ ${save.text}` : save.text}
                </span>
              )}
              <span className="flex-1" />
              <button
                type="button"
                disabled={applying !== null}
                onClick={() => void applyPreset('balanced')}
                className="text-sm underline disabled:opacity-50"
              >
                Use recommended
              </button>
            </div>
            {dirty && save.status === 'idle' && (
              <p className="text-xs text-[var(--text-tertiary)]">Click Save & Reload to apply your changes. The AI will restart.</p>
            )}
          </div>
        )}

        {llmModels.length > 0 && (
          <label className="flex flex-col gap-1 text-sm">
            Active Model
            <select
              value={modelName ?? ''}
              disabled={busy || llmStatus === 'loading'}
              onChange={(e) => void busyCall(() => invoke('load_llm_model', { modelName: e.target.value }), 'Failed to load model:')}
              className="glass-input rounded-md px-2 py-1.5"
            >
              {llmModels.map((m) => (
                <option key={m.name} value={m.name}>
                  {m.display_name}
                </option>
              ))}
            </select>
            {fileLine && <span className="text-xs text-[var(--text-tertiary)]">{`From the model file: ${fileLine}`}</span>}
          </label>
        )}
        <div className="flex items-center gap-2">
          <button
            type="button"
            disabled={!(ready || llmStatus === 'loading' || llmStatus === 'error')}
            onClick={() => void control('unload_llm', 'Failed to unload LLM:')}
            className="glass-button rounded-md px-3 py-1.5 text-sm disabled:opacity-50"
          >
            Sleep
          </button>
          <button
            type="button"
            title="Force the AI to quit when it's stuck"
            onClick={() => void control('force_kill_llm', 'Force kill failed:')}
            className="glass-button rounded-md px-3 py-1.5 text-sm"
          >
            Force quit
          </button>
          <span className="flex-1" />
          <button
            type="button"
            disabled={busy || ready}
            onClick={() => void busyCall(() => invoke('initialize_llm'), 'Failed to reload LLM:')}
            className="rounded-md bg-[var(--accent)] px-3 py-1.5 text-sm text-[var(--text-inverse)] disabled:opacity-50"
          >
            {busy ? 'Loading...' : 'Wake up'}
          </button>
        </div>
        <FailureNote text={modelFailure.text} />
      </Section>
    </div>
  );
}

function EditorRow({ label, badge, description, warning, children }: {
  label: string;
  badge: 'speed' | 'quality';
  description: string;
  warning: string | null;
  children: ReactNode;
}) {
  return (
    <div className="flex flex-col gap-1">
      <p className="flex items-center gap-2 text-sm font-medium">
        {label}
        <span
          className={
            'rounded-full px-1.5 text-[10px] ' +
            (badge === 'speed' ? 'bg-[var(--info-muted)] text-[var(--info-text)]' : 'bg-[var(--purple-muted)] text-[var(--purple-text)]')
          }
        >
          {badge}
        </span>
      </p>
      <p className="text-xs text-[var(--text-tertiary)]">{description}</p>
      {children}
      {warning && <p className="text-xs text-[var(--warning-text)]">{`! ${warning}`}</p>}
    </div>
  );
}

function Slider({ label, min, max, value, shown, disabled, onChange }: {
  label: string;
  disabled: boolean;
  min: number;
  max: number;
  value: number;
  shown: string;
  onChange: (n: number) => void;
}) {
  return (
    <div className="flex items-center gap-3">
      <input
        type="range"
        aria-label={label}
        min={min}
        max={max}
        step={1}
        value={value}
        disabled={disabled}
        onChange={(e) => onChange(Number(e.target.value))}
        className="flex-1"
      />
      <span className="t-num w-14 text-right">{shown}</span>
    </div>
  );
}

function Choice({ label, choices, value, disabled, onChange }: {
  label: string;
  disabled: boolean;
  choices: readonly [number, string][];
  value: number;
  onChange: (n: number) => void;
}) {
  return (
    <select aria-label={label} value={value} disabled={disabled} onChange={(e) => onChange(Number(e.target.value))} className="glass-input w-fit rounded-md px-2 py-1">
      {choices.map(([n, text]) => (
        <option key={n} value={n}>
          {text}
        </option>
      ))}
    </select>
  );
}
