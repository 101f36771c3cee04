// The thin bar along the bottom of the live meeting view: connection and account on the left
// with the meeting clock and the workspace sync word, the speech engine in the centre, the
// notes panel toggle on the right. It reads the account itself, on first display and whenever
// the window gains focus, so a sign-in elsewhere shows without a reload.
import { Building2, Clock, PanelRight, User } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { getAccountIdentity } from '../account/identity';
import { useWindowEvent } from '../hooks/useWindowEvent';
import { listen } from '../ipc';
import type { AccountIdentity } from '../ipc-types';
import {
  accountTooltip, CONNECTION_WORD, connectionTone, formatElapsed, nextSyncState, SYNC_WORD, workspaceLabel,
  type ConnectionTone, type SyncState,
} from './statusText';

export interface StatusBarProps {
  connectionStatus: string;
  elapsedSeconds: number;
  recordingState: string;
  sidePanelOpen: boolean;
  onToggleSidePanel: () => void;
}

const kToneColour: Record<ConnectionTone, string> = {
  online: 'var(--accent)',
  connecting: 'var(--warning)',
  offline: 'var(--danger)',
};

export function StatusBar({ connectionStatus, elapsedSeconds, recordingState, sidePanelOpen, onToggleSidePanel }: StatusBarProps) {
  const [identity, setIdentity] = useState<AccountIdentity | null>(null);
  const [sync, setSync] = useState<SyncState | null>(null);

  const refresh = useCallback(() => {
    let live = true;
    void getAccountIdentity().then((id) => {
      if (live) setIdentity(id);
    });
    return () => {
      live = false;
    };
  }, []);
  useEffect(() => refresh(), [refresh]);
  useWindowEvent('focus', () => void refresh());

  useEffect(() => {
    try {
      return listen('meeting-sync://state', (payload) => setSync((prev) => nextSyncState(prev, payload)));
    } catch {
      // Without the listener the sync word never shows.
      return undefined;
    }
  }, []);

  const tone = connectionTone(connectionStatus, identity?.mode);
  const corporate = identity?.mode === 'corporate';
  return (
    <footer
      aria-label="Status"
      className="glass-panel flex h-7 shrink-0 items-center justify-between gap-3 border-t px-3 text-xs text-[var(--text-muted)]"
    >
      <div className="flex min-w-0 items-center gap-3" title={accountTooltip(identity)}>
        <span className="flex items-center gap-1.5">
          <span className="h-1.5 w-1.5 rounded-full" style={{ background: kToneColour[tone] }} />
          <span style={{ color: kToneColour[tone] }}>{CONNECTION_WORD[tone]}</span>
        </span>
        <span className="flex min-w-0 items-center gap-1">
          <Building2 size={12} aria-hidden />
          <span className="max-w-[280px] truncate">{workspaceLabel(identity)}</span>
        </span>
        <span className="flex min-w-0 items-center gap-1">
          <User size={12} aria-hidden />
          <span className="max-w-[220px] truncate">{identity?.email || 'Not signed in'}</span>
        </span>
        {recordingState !== 'idle' && (
          <span className="flex items-center gap-1 tabular-nums">
            <Clock size={12} aria-hidden />
            {formatElapsed(elapsedSeconds)}
          </span>
        )}
        {corporate && sync && (
          <span className={sync.kind === 'failed' ? 'text-[var(--danger-text)]' : undefined}>{SYNC_WORD[sync.kind]}</span>
        )}
      </div>
      <span>whisper.cpp</span>
      <button
        type="button"
        title={sidePanelOpen ? 'Hide notes panel' : 'Show notes panel'}
        aria-pressed={sidePanelOpen}
        onClick={onToggleSidePanel}
        className={
          'flex items-center gap-1 rounded px-1.5 py-0.5 ' +
          (sidePanelOpen ? 'bg-[var(--accent-muted)] text-[var(--accent-text)]' : 'hover:text-[var(--text-secondary)]')
        }
      >
        <PanelRight size={12} aria-hidden />
        Panel
      </button>
    </footer>
  );
}
