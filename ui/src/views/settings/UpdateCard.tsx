// The software update card of the Accounts tab: a manual check, the progress the core reports
// with "update://status", and the restart once an update is staged.
import { AlertTriangle, Check, Download, RefreshCw } from 'lucide-react';
import { useEffect, useState } from 'react';
import { errorText } from '../../hooks/useRecordingController';
import { invoke, listen } from '../../ipc';
import type { UpdateStatus } from '../../ipc-types';

// The core fails the check this way when the build has no update service or signing key: no
// update was tried, so the card says so rather than that an update failed.
const kNotSetUp = 'Updater plugin not configured:';

export function updateLine(status: string, version: string | null, error: string | null = null): string {
  if (status === 'Failed' && error?.startsWith(kNotSetUp)) return 'Updates are not set up in this build of Qel.';
  switch (status) {
    case 'UpToDate':
      return 'You are running the latest version of Qel.';
    case 'Downloading':
      return `Downloading version ${version ?? ''} in the background...`;
    case 'ReadyToRestart':
      return `Version ${version ?? ''} has been downloaded and staged. Click restart to apply.`;
    case 'Failed':
      return 'Failed to complete update process.';
    default:
      return 'Check if a newer version of Qel is available for installation.';
  }
}

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);

export function UpdateCard({ appVersion }: { appVersion: string }) {
  const [checking, setChecking] = useState(false);
  const [status, setStatus] = useState<string>('idle');
  const [version, setVersion] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(
    () =>
      listen<Partial<UpdateStatus> | null>('update://status', (payload) => {
        if (!payload || typeof payload.status !== 'string') return;
        setStatus(payload.status);
        if (text(payload.version) !== null) setVersion(text(payload.version));
        if (text(payload.error) !== null) setError(text(payload.error));
      }),
    [],
  );

  const check = async () => {
    setChecking(true);
    setStatus('idle');
    setError(null);
    setVersion(null);
    try {
      const result = await invoke('manual_check_for_updates');
      setStatus(typeof result?.status === 'string' ? result.status : 'idle');
      if (text(result?.version) !== null) setVersion(text(result?.version));
      if (text(result?.error) !== null) setError(text(result?.error));
    } catch (err) {
      setStatus('Failed');
      setError(errorText(err));
    } finally {
      setChecking(false);
    }
  };

  const restart = async () => {
    setError(null);
    try {
      await invoke('relaunch_for_update');
    } catch (err) {
      setError(errorText(err));
    }
  };

  const downloading = status === 'Downloading';
  const ready = status === 'ReadyToRestart';
  return (
    <section aria-label="Software Update" className="glass-card flex flex-col gap-2 p-4">
      <div className="flex items-center gap-2">
        <RefreshCw size={16} aria-hidden className={checking || downloading ? 'animate-spin' : undefined} />
        <h3 className="text-sm font-semibold">Software Update</h3>
        {status === 'UpToDate' && (
          <span className="flex items-center gap-1 rounded-full bg-[var(--accent-muted)] px-2 py-0.5 text-xs text-[var(--accent-text)]">
            <Check size={12} aria-hidden />
            Up to date
          </span>
        )}
        {ready && (
          <span className="flex animate-pulse items-center gap-1 rounded-full bg-[var(--warning-muted)] px-2 py-0.5 text-xs text-[var(--warning-text)]">
            <Download size={12} aria-hidden />
            Update ready
          </span>
        )}
        <span className="flex-1" />
        {ready ? (
          <button
            type="button"
            onClick={() => void restart()}
            className="rounded-md bg-[var(--warning)] px-3 py-1 text-xs font-medium text-white"
          >
            Restart & Install
          </button>
        ) : (
          <button
            type="button"
            disabled={checking || downloading}
            onClick={() => void check()}
            className="glass-button rounded-md px-3 py-1 text-xs disabled:opacity-50"
          >
            {checking ? 'Checking...' : downloading ? 'Downloading...' : 'Check Now'}
          </button>
        )}
      </div>
      <p className="text-sm text-[var(--text-secondary)]">{updateLine(status, version, error)}</p>
      <p className="text-xs text-[var(--text-tertiary)]">{`Current Version: ${appVersion}`}</p>
      {error && (
        <div role="alert" className="flex items-start gap-2 rounded-md bg-[var(--danger-muted)] p-2 text-xs text-[var(--danger-text)]">
          <AlertTriangle size={14} aria-hidden className="shrink-0" />
          <span>{error}</span>
        </div>
      )}
    </section>
  );
}
