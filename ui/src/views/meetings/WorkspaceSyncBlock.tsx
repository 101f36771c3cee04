// The card that sends a finished meeting to the user's workspace, with the two sync switches.
// Hidden until the settings are read, and for accounts without a workspace.
import { Check, CloudUpload, RefreshCw } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../../ipc';

export type SyncState = 'idle' | 'syncing' | 'synced' | 'failed';
type SwitchKey = 'auto' | 'include_raw';

interface Settings {
  corporate: boolean;
  auto: boolean;
  include_raw: boolean;
}

// The push names its session; a state about another meeting's push is not this card's.
export function syncStateFor(payload: unknown, sessionId: string): SyncState | null {
  if (!payload || typeof payload !== 'object') return null;
  const { state, session_id } = payload as { state?: unknown; session_id?: unknown };
  if (typeof session_id === 'string' && session_id !== sessionId) return null;
  return state === 'syncing' || state === 'synced' || state === 'failed' ? state : null;
}

function Switch({ label, hint, checked, onToggle }: { label: string; hint: string; checked: boolean; onToggle: () => void }) {
  return (
    <div className="flex items-start gap-3">
      <button type="button" role="switch" aria-checked={checked} aria-label={label} onClick={onToggle}
        className={'relative mt-0.5 h-5 w-9 shrink-0 rounded-full transition-colors ' + (checked ? 'bg-[var(--accent)]' : 'bg-[var(--bg-overlay,var(--border-default))]')}>
        <span className={'absolute top-0.5 h-4 w-4 rounded-full bg-white transition-all ' + (checked ? 'left-[18px]' : 'left-0.5')} />
      </button>
      <div>
        <div className="text-sm">{label}</div>
        <div className="text-xs text-[var(--text-tertiary)]">{hint}</div>
      </div>
    </div>
  );
}

export function WorkspaceSyncBlock({ sessionId }: { sessionId: string }) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [state, setState] = useState<SyncState>('idle');
  const settingsRef = useRef<Settings | null>(null);
  settingsRef.current = settings;

  useEffect(() => {
    let live = true;
    setState('idle');
    setSettings(null);
    invoke('get_meeting_sync_settings')
      .then((s) => ({ corporate: s?.corporate === true, auto: s?.auto === true, include_raw: s?.include_raw === true }))
      .catch(() => ({ corporate: false, auto: false, include_raw: false }))
      .then((s) => live && setSettings(s));
    const stop = listen('meeting-sync://state', (payload) => {
      const next = syncStateFor(payload, sessionId);
      if (next) setState(next);
    });
    return () => {
      live = false;
      stop();
    };
  }, [sessionId]);

  if (!settings || !settings.corporate) return null;

  const send = () => {
    setState('syncing');
    invoke('sync_meeting_now', { sessionId }).catch(() => setState('failed'));
  };

  const flip = (key: SwitchKey) => {
    const value = !settings[key];
    setSettings((s) => (s ? { ...s, [key]: value } : s));
    invoke('set_meeting_sync_setting', { key, value }).catch(() => {
      setSettings((s) => (s ? { ...s, [key]: !value } : s));
    });
  };

  return (
    <section aria-label="Share with your team" className="glass-card flex flex-col gap-3 rounded-xl p-4">
      <div className="flex items-start justify-between gap-4">
        <div>
          <div className="text-sm font-semibold">Share with your team</div>
          <div className="text-xs text-[var(--text-secondary)]">Your meeting notes sync to your Quorvane workspace.</div>
        </div>
        <div className="flex flex-col items-end gap-1">
          <button type="button" onClick={send} disabled={state === 'syncing'}
            className="flex items-center gap-1.5 rounded-lg bg-[var(--accent)] px-3 py-1.5 text-sm text-white disabled:opacity-70">
            {state === 'syncing' ? (
              <><RefreshCw size={14} className="animate-spin" />Sending...</>
            ) : state === 'synced' ? (
              <><Check size={14} />Sent to workspace</>
            ) : (
              <><CloudUpload size={14} />Sync to workspace</>
            )}
          </button>
          {state === 'failed' && <span className="text-xs text-[var(--danger-text)]">Couldn't send — try again</span>}
        </div>
      </div>
      <Switch label="Sync automatically" hint="Send each meeting to your workspace when it ends." checked={settings.auto}
        onToggle={() => flip('auto')} />
      <Switch label="Include full transcript" hint="Send the word-for-word transcript along with the notes." checked={settings.include_raw}
        onToggle={() => flip('include_raw')} />
    </section>
  );
}
