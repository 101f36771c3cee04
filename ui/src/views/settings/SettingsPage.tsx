// The settings view: a header with the way back, five tabs and the tab's content. It opens on
// Accounts every time and reads the profile, the hardware, the launch settings and the model
// list at once, so the tabs that need them have them when they are opened.
import { useCallback, useEffect, useRef, useState } from 'react';
import { bridgePresent, invoke } from '../../ipc';
import type { HardwareProfile, LlmConfig, LlmModelFile, ModelInfo } from '../../ipc-types';
import { AccountSection } from './AccountSection';
import { AiTab } from './AiTab';
import { IntegrationsPanel } from './IntegrationsPanel';
import { LookTab } from './LookTab';
import { ProfileTab } from './ProfileTab';
import { Section } from './Section';
import { logFailed } from '../../logFailed';
import { useSpeechModelFolder } from '../../hooks/useSpeechModelFolder';

export interface SettingsPageProps {
  models: ModelInfo[];
  activeModel: string | null;
  onSwitchModel: (name: string) => void | Promise<unknown>;
  onModelsChanged: (models: ModelInfo[]) => void;
  llmStatus: string;
  onBack: () => void;
  onSignOut: () => void;
}

type TabKey = 'accounts' | 'profile' | 'appearance' | 'ai' | 'about';

const kTabs: [TabKey, string][] = [
  ['accounts', 'Accounts'],
  ['profile', 'Profile'],
  ['appearance', 'Look'],
  ['ai', 'AI'],
  ['about', 'About'],
];

const kUnknownVersion = '—';

// The application's version from the shell; "—" until it answers and outside the app.
export function useAppVersion(): string {
  const [version, setVersion] = useState(kUnknownVersion);
  useEffect(() => {
    if (!bridgePresent()) return undefined;
    let live = true;
    invoke('plugin:app|version').then(
      (v) => live && typeof v === 'string' && setVersion(v),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return version;
}

// The engines and the models this machine runs, as the core names them: never a model family
// whose file is not the one in use.
export function onDeviceAi(models: ModelInfo[], activeModel: string | null, config: Partial<LlmConfig> | null): string {
  const speech = models.find((m) => m.name === activeModel)?.display_name ?? activeModel;
  const language = config?.model_name;
  return `whisper.cpp${speech ? ` (${speech})` : ''} + ${language ? `llama.cpp (${language})` : 'no language model file yet'}`;
}

// The tab an arrow, Home or End key moves to from `current` (wrapping), or null for other keys.
export function tabAfterKey(current: TabKey, key: string): TabKey | null {
  const at = kTabs.findIndex(([k]) => k === current);
  const n = kTabs.length;
  if (key === 'ArrowRight') return kTabs[(at + 1) % n][0];
  if (key === 'ArrowLeft') return kTabs[(at + n - 1) % n][0];
  if (key === 'Home') return kTabs[0][0];
  if (key === 'End') return kTabs[n - 1][0];
  return null;
}

export function SettingsPage({ models, activeModel, onSwitchModel, onModelsChanged, llmStatus, onBack, onSignOut }: SettingsPageProps) {
  const [tab, setTab] = useState<TabKey>('accounts');
  const version = useAppVersion();
  const [profile, setProfile] = useState<Record<string, string>>({});
  const [hardware, setHardware] = useState<HardwareProfile | null>(null);
  const [config, setConfig] = useState<Partial<LlmConfig> | null>(null);
  const [llmModels, setLlmModels] = useState<LlmModelFile[]>([]);
  // The folder model files go into while none is installed; null once one is (or unknown).
  const [noModelIn, setNoModelIn] = useState<string | null>(null);
  const live = useRef(true);
  const onModelsRef = useRef(onModelsChanged);
  onModelsRef.current = onModelsChanged;
  const noSpeechModel = models.length > 0 && !models.some((m) => m.is_downloaded);
  const speechModelFolder = useSpeechModelFolder(noSpeechModel);

  const reloadConfig = useCallback(async () => {
    const next = await invoke('get_llm_config');
    if (live.current) setConfig(next ?? {});
  }, []);

  useEffect(() => {
    live.current = true;
    const keep = <T,>(set: (v: T) => void) => (v: T) => live.current && set(v);
    invoke('get_user_profile')
      .then((rows) => Object.fromEntries((rows ?? []).map((r) => [r.key, r.value ?? ''])))
      .then(keep(setProfile), logFailed('get_user_profile'));
    invoke('get_hardware_profile').then(keep(setHardware), logFailed('get_hardware_profile'));
    invoke('list_llm_models').then((list) => keep(setLlmModels)(list ?? []), logFailed('list_llm_models'));
    invoke('get_llm_status').then(
      (answer) => keep(setNoModelIn)(answer?.model_available === false ? (answer.models_dir ?? '') : null),
      logFailed('get_llm_status'),
    );
    reloadConfig().catch(logFailed('get_llm_config'));
    return () => {
      live.current = false;
    };
  }, [reloadConfig]);

  // Each opening of the AI tab reads the speech models again: a file placed since the page started
  // shows without a restart.
  useEffect(() => {
    if (tab !== 'ai') return;
    let current = true;
    invoke('list_models').then((list) => current && onModelsRef.current(list ?? []), logFailed('list_models'));
    return () => {
      current = false;
    };
  }, [tab]);

  let content;
  switch (tab) {
    case 'accounts':
      content = (
        <div className="flex flex-col gap-6">
          <AccountSection onSignOut={onSignOut} />
          <IntegrationsPanel appVersion={version} />
        </div>
      );
      break;
    case 'profile':
      content = <ProfileTab profile={profile} />;
      break;
    case 'appearance':
      content = <LookTab />;
      break;
    case 'ai':
      content = (
        <AiTab
          models={models}
          activeModel={activeModel}
          onSwitchModel={onSwitchModel}
          llmStatus={llmStatus}
          hardware={hardware}
          config={config}
          llmModels={llmModels}
          noModelIn={noModelIn}
          speechModelFolder={speechModelFolder}
          reloadConfig={reloadConfig}
        />
      );
      break;
    case 'about':
      content = (
        <Section title="About Qel">
          <dl className="grid grid-cols-[auto_1fr] gap-x-6 gap-y-2 text-sm">
            <dt className="text-[var(--text-tertiary)]">Version</dt>
            <dd aria-label="Version">{version}</dd>
            <dt className="text-[var(--text-tertiary)]">On-device AI</dt>
            <dd aria-label="On-device AI">{onDeviceAi(models, activeModel, config)}</dd>
          </dl>
        </Section>
      );
      break;
  }

  return (
    <div className="notepad-scroll h-full w-full overflow-y-auto">
      <section aria-label="Settings" className="mx-auto flex max-w-3xl flex-col gap-4 px-6 py-8">
        <button type="button" aria-label="Back to meetings" onClick={onBack} className="w-fit text-sm text-[var(--text-secondary)]">
          ← Back to meetings
        </button>
        <header>
          <h1 className="t-h2">Settings</h1>
          <p className="text-sm text-[var(--text-secondary)]">Manage your accounts, profile, AI choices, and look.</p>
        </header>
        <div role="tablist" aria-label="Settings sections" className="flex gap-4 border-b border-[var(--border-subtle)]"
          onKeyDown={(e) => {
            const next = tabAfterKey(tab, e.key);
            if (next === null) return;
            e.preventDefault();
            setTab(next);
            e.currentTarget.querySelector<HTMLElement>(`[data-tab="${next}"]`)?.focus();
          }}>
          {kTabs.map(([key, label]) => (
            <button
              key={key}
              type="button"
              role="tab"
              data-tab={key}
              aria-selected={tab === key}
              // One stop for the row: the arrow keys move between the tabs.
              tabIndex={tab === key ? 0 : -1}
              onClick={() => setTab(key)}
              className={'-mb-px border-b-2 px-1 pb-2 text-sm ' + (tab === key ? 'border-[var(--accent)]' : 'border-transparent')}
            >
              {label}
            </button>
          ))}
        </div>
        <div role="tabpanel" aria-label={kTabs.find(([key]) => key === tab)?.[1]}>
          {content}
        </div>
      </section>
    </div>
  );
}
