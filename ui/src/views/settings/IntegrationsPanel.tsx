// The integrations panel of the Accounts tab. Everything it shows comes from the core's home
// record; every action is one command followed by a reload of that record. Window focus runs
// the due syncs first, so coming back to the app shows fresh rows. Where the desktop's chooser
// cannot open (a browser-only window without a display), the three chooser rows say why in the
// row and offer what a browser can do: the calendar file through the browser's file input, the
// backup as a download, the notes folder as a typed path.
import { AlertTriangle, Calendar, Check, Cloud, FileText, Folder, HardDrive, Power, RefreshCw, Users } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ComponentType, type ReactNode } from 'react';
import { errorText } from '../../hooks/useRecordingController';
import { useWindowEvent } from '../../hooks/useWindowEvent';
import { invoke, IpcError } from '../../ipc';
import type { IntegrationRun, IntegrationSource, IntegrationsHome } from '../../ipc-types';
import {
  actionMessage, BROWSER_CALENDAR_MAX_BYTES, withNextStep, chooserFallback, counters, findSource, isLive, kRecentRunsShown, panelTime, primaryCall, primaryLabel, runSummary,
  sourcesOf, sourceTitle, statusWord, type KnownSource, type SourceCall,
} from './integrationsModel';
import { UpdateCard } from './UpdateCard';
import { logFailed } from '../../logFailed';

const kIcons: Record<string, ComponentType<{ size?: number; 'aria-hidden'?: boolean }>> = {
  macos_calendar: Calendar,
  macos_contacts: Users,
  google_calendar_direct: Cloud,
  outlook_calendar_direct: Cloud,
  local_notes: Folder,
  ics_files: FileText,
  local_backup: HardDrive,
};

// What a chooser command answers when the browser's own way was opened instead: nothing has
// happened yet, so nothing is said.
const kNothingYet = Symbol('nothing yet');

export function IntegrationsPanel({ appVersion }: { appVersion: string }) {
  const [home, setHome] = useState<IntegrationsHome | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);

  const reload = useCallback(async () => {
    const next = await invoke('get_integrations_home');
    if (live.current) setHome(next);
  }, []);
  // A failed reload shows in the panel's error line, unless an action's error is shown already.
  const showFailure = useCallback((err: unknown) => {
    if (live.current) setError((shown) => shown ?? errorText(err));
  }, []);

  useEffect(() => {
    live.current = true;
    reload().catch(showFailure);
    return () => {
      live.current = false;
    };
  }, [reload, showFailure]);

  useWindowEvent('focus', () => {
    void (async () => {
      await invoke('run_due_integration_sync').catch(logFailed('run_due_integration_sync'));
      await reload().catch(showFailure);
    })();
  });

  // The row whose chooser could not open, and why; its browser way is drawn in the row.
  const [noChooser, setNoChooser] = useState<{ id: string; reason: string } | null>(null);
  const [rowNote, setRowNote] = useState<{ id: string; text: string; failed?: boolean } | null>(null);
  const calendarInput = useRef<HTMLInputElement>(null);

  // One action: busy while it runs, its message or error shown (in the panel's line and in its
  // row, which is where the user looks), the home read again. An action that only opened the
  // browser's own way has done nothing yet and says nothing.
  const perform = async (busyKey: string, action: () => Promise<unknown>) => {
    setBusy(busyKey);
    setMessage(null);
    setError(null);
    setRowNote(null);
    try {
      const result = await action();
      if (live.current && result !== kNothingYet) {
        setMessage(actionMessage(result));
        setRowNote({ id: busyKey, text: actionMessage(result) });
      }
    } catch (err) {
      if (live.current) {
        setError(withNextStep(errorText(err)));
        setRowNote({ id: busyKey, text: withNextStep(errorText(err)), failed: true });
      }
    }
    await reload().catch(showFailure);
    if (live.current) setBusy(null);
  };

  // The backup as a file this browser saves; the core records it as downloaded.
  const downloadBackup = async () => {
    const result = await invoke('download_local_backup');
    const url = URL.createObjectURL(new Blob([result.content], { type: 'application/json' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = result.file_name;
    document.body.append(link);
    link.click();
    link.remove();
    window.setTimeout(() => URL.revokeObjectURL(url), 1000);
    return result;
  };

  const run = (call: SourceCall) =>
    perform(call.busyKey, async () => {
      try {
        return await invoke(call.command, call.args);
      } catch (err) {
        const fallback = chooserFallback(call.command);
        if (!(err instanceof IpcError) || err.status !== 503 || fallback === null) throw err;
        setNoChooser({ id: call.busyKey, reason: err.message });
        // Still inside the press's user activation: the browser opens its own chooser.
        if (fallback === 'browser-file') calendarInput.current?.click();
        if (fallback === 'download') return downloadBackup();
        return kNothingYet;
      }
    });

  const importCalendarFile = (file: File) =>
    perform('ics_files', async () => {
      if (file.size > BROWSER_CALENDAR_MAX_BYTES) throw new Error(`${file.name} is larger than a browser can send here (15 MB).`);
      return invoke('import_ics_text', { text: await file.text() });
    });

  const connectTypedFolder = (path: string) =>
    perform('local_notes', async () => {
      return invoke('connect_notes_folder', { path });
    });

  // The row's browser way while its chooser cannot open, with the outcome of its last action
  // (the panel's line above may be out of sight).
  const browserWay = (id: string): ReactNode => {
    if (noChooser?.id !== id) return null;
    const why = <span>{`The desktop's chooser could not open here: ${noChooser.reason}. `}</span>;
    const outcome = rowNote?.id === id && busy !== id ? <span className="block text-[var(--text-primary)]">{rowNote.text}</span> : null;
    if (id === 'ics_files') {
      return (
        <p className="text-xs text-[var(--text-secondary)]">
          {why}
          <label htmlFor="calendar-file-input" className="cursor-pointer text-[var(--accent-text)] underline">
            Choose the .ics file in this browser
          </label>
          {outcome}
        </p>
      );
    }
    if (id === 'local_backup') {
      return (
        <p className="text-xs text-[var(--text-secondary)]">
          {why}
          {outcome ?? 'The backup is downloaded by this browser instead.'}
        </p>
      );
    }
    return <TypedFolder why={why} busy={busy === id} outcome={outcome} onConnect={(path) => void connectTypedFolder(path)} />;
  };

  const openAccounts = async () => {
    setBusy('internet-accounts');
    setMessage(null);
    setError(null);
    try {
      await invoke('open_macos_internet_accounts');
    } catch (err) {
      if (live.current) setError(errorText(err));
    } finally {
      if (live.current) setBusy(null);
    }
  };

  const sync = home?.background_sync;
  const toggleBackground = async () => {
    const next = !sync?.enabled;
    setBusy('background');
    setMessage(null);
    setError(null);
    try {
      const record = await invoke('set_background_sync_enabled', { enabled: next });
      if (!live.current) return;
      setHome((h) => ({ ...(h ?? {}), background_sync: record }));
      setMessage(next ? 'Qel will keep your accounts up to date after you sign in.' : "Qel will only update accounts while it's open.");
    } catch (err) {
      if (live.current) setError(errorText(err));
    } finally {
      if (live.current) setBusy(null);
      await reload().catch(showFailure);
    }
  };

  const c = counters(home);
  const runs = (home?.recent_runs ?? []).slice(0, kRecentRunsShown);
  // The outcome of a row's last action in the row itself: the panel's line, which screen readers
  // hear, may be out of sight.
  const outcome = (id: string): ReactNode =>
    rowNote?.id === id && busy !== id ? (
      <p data-row-outcome className={'text-xs ' + (rowNote.failed ? 'text-[var(--danger-text)]' : 'text-[var(--text-primary)]')}>
        {rowNote.text}
      </p>
    ) : null;
  const row = (known: KnownSource) => (
    <SourceRow key={known.id} known={known} source={findSource(home, known.id)} busy={busy} onRun={(call) => void run(call)}>
      {browserWay(known.id) ?? outcome(known.id)}
    </SourceRow>
  );
  return (
    <section aria-label="Accounts & Integrations" className="flex flex-col gap-4">
      <div className="flex items-start gap-3">
        <div className="flex-1">
          <h2 className="text-lg font-semibold">Accounts & Integrations</h2>
          <p className="text-sm text-[var(--text-secondary)]">
            Qel reads accounts you already have on this computer and keeps them up to date locally.
          </p>
        </div>
        <button
          type="button"
          disabled={busy === 'internet-accounts'}
          onClick={() => void openAccounts()}
          className="glass-button rounded-md px-3 py-1 text-xs disabled:opacity-50"
        >
          Online Accounts
        </button>
      </div>

      <dl className="grid grid-cols-5 gap-2">
        {(
          [
            ['Connected', c.connected],
            ['Needs attention', c.attention],
            ['Updating', c.updating],
            ['Meetings found', c.meetings],
            ['People found', c.people],
          ] as const
        ).map(([label, value]) => (
          <div key={label} className="glass-card flex flex-col-reverse p-3">
            <dt className="text-xs text-[var(--text-tertiary)]">{label}</dt>
            <dd aria-label={label} className="text-xl font-semibold">
              {value}
            </dd>
          </div>
        ))}
      </dl>

      {error ? (
        <p role="alert" className="rounded-md bg-[var(--danger-muted)] p-2 text-sm text-[var(--danger-text)]">
          {error}
        </p>
      ) : message ? (
        <p role="status" className="rounded-md bg-[var(--accent-muted)] p-2 text-sm text-[var(--accent-text)]">
          {message}
        </p>
      ) : null}

      <div className="glass-card flex items-center gap-3 p-4">
        <div className="flex-1">
          <p id="background-sync-title" className="text-sm font-medium">
            Start Qel at sign-in and keep accounts up to date
          </p>
          <p className="text-xs text-[var(--text-tertiary)]">
            {(sync?.enabled ? 'Turned on' : "Off — Qel updates accounts while it's open") +
              (sync?.autostart_registered ? ' · registered' : '')}
          </p>
        </div>
        <button
          type="button"
          role="switch"
          aria-checked={Boolean(sync?.enabled)}
          aria-labelledby="background-sync-title"
          disabled={busy === 'background'}
          onClick={() => void toggleBackground()}
          className={
            'relative h-6 w-11 rounded-full transition-colors disabled:opacity-50 ' +
            (sync?.enabled ? 'bg-[var(--accent)]' : 'bg-[var(--bg-raised)]')
          }
        >
          <span
            className={
              'absolute top-0.5 h-5 w-5 rounded-full bg-white shadow transition-all ' + (sync?.enabled ? 'left-[22px]' : 'left-0.5')
            }
          />
        </button>
      </div>

      <UpdateCard appVersion={appVersion} />
      <input id="calendar-file-input" ref={calendarInput} type="file" accept=".ics,text/calendar" hidden data-testid="calendar-file-input"
        onChange={(e) => {
          const file = e.target.files?.[0];
          e.target.value = '';
          if (file) void importCalendarFile(file);
        }} />

      <SourceGroupView title="Direct Cloud Integrations" columns>
        {sourcesOf('direct').map(row)}
      </SourceGroupView>
      <SourceGroupView title="Local System Bridges">{sourcesOf('local').map(row)}</SourceGroupView>
      <hr className="border-[var(--border-subtle)]" />
      <div className="grid grid-cols-2 gap-4">
        <SourceGroupView title="Manual File Utilities">{sourcesOf('manual').map(row)}</SourceGroupView>
        <RecentActivity runs={runs} />
      </div>
    </section>
  );
}

function SourceGroupView({ title, columns = false, children }: { title: string; columns?: boolean; children: ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col gap-2">
      <h3 className="t-caption">{title}</h3>
      <div className={columns ? 'grid grid-cols-2 gap-2' : 'flex flex-col gap-2'}>{children}</div>
    </section>
  );
}

function TypedFolder({ why, busy, outcome, onConnect }: { why: ReactNode; busy: boolean; outcome: ReactNode; onConnect: (path: string) => void }) {
  const [path, setPath] = useState('');
  const connect = () => {
    if (path.trim() !== '') onConnect(path.trim());
  };
  return (
    <div className="flex flex-col gap-1 text-xs text-[var(--text-secondary)]">
      <p>
        {why}
        Type the folder's full path instead.
      </p>
      <div className="flex gap-1">
        <input value={path} onChange={(e) => setPath(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && connect()}
          aria-label="Folder path" placeholder="/home/you/Notes" className="glass-input min-w-0 flex-1 rounded px-2 py-1 text-xs" />
        <button type="button" disabled={busy || path.trim() === ''} onClick={connect} className="glass-button rounded-md px-2 py-1 text-xs disabled:opacity-50">
          Connect folder
        </button>
      </div>
      {outcome}
    </div>
  );
}

function SourceRow({ known, source, busy, onRun, children }: {
  known: KnownSource;
  source: IntegrationSource | undefined;
  busy: string | null;
  onRun: (call: SourceCall) => void;
  // What the row offers in a browser when the desktop's chooser cannot open.
  children?: ReactNode;
}) {
  const health = source?.health;
  const word = statusWord(known, health);
  const call = primaryCall(known, source);
  const rowBusy = busy === known.id || (busy !== null && busy === call.busyKey);
  const Icon = kIcons[known.id] ?? FileText;
  const secondary =
    source?.secondary_count_label ||
    (source?.last_success_at ? `Last updated ${panelTime(source.last_success_at)}` : 'Not updated yet');
  return (
    <article aria-label={known.title} className="glass-card flex items-start gap-3 p-3">
      <Icon size={18} aria-hidden />
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <p className="flex items-center gap-2 text-sm font-medium">
          <span>{known.title}</span>
          <span className="flex items-center gap-0.5 text-xs text-[var(--text-tertiary)]" data-status={word}>
            {word === 'connected' && <Check size={12} aria-hidden />}
            {word}
          </span>
        </p>
        <p className="text-xs text-[var(--text-secondary)]">{known.text}</p>
        <p className="flex gap-2 text-xs">
          <span className="chip">{source?.primary_count_label || 'No data yet'}</span>
          <span className="chip">{secondary}</span>
        </p>
        {source?.last_run_summary && <p className="text-xs text-[var(--text-tertiary)]">{source.last_run_summary}</p>}
        {source?.next_scan_after && (
          <p className="text-xs text-[var(--text-tertiary)]">{`Next update ${panelTime(source.next_scan_after)}`}</p>
        )}
        {health === 'needs_attention' && (
          <p className="flex items-center gap-1 text-xs text-[var(--warning-text)]">
            <AlertTriangle size={12} aria-hidden />
            {withNextStep(source?.last_error ?? '')}
          </p>
        )}
        {children}
      </div>
      <div className="flex shrink-0 items-center gap-1">
        {isLive(known, health) && (
          <>
            <RowIconButton title="Turn off" disabled={rowBusy} onClick={() => onRun({ command: 'disconnect_integration', args: { sourceId: known.id }, busyKey: known.id })}>
              <Power size={14} aria-hidden />
            </RowIconButton>
            <RowIconButton title="Update now" disabled={rowBusy} onClick={() => onRun({ command: 'sync_integration_now', args: { sourceId: known.id }, busyKey: known.id })}>
              <RefreshCw size={14} aria-hidden className={rowBusy ? 'animate-spin' : undefined} />
            </RowIconButton>
          </>
        )}
        <button
          type="button"
          disabled={rowBusy}
          onClick={() => onRun(call)}
          className="glass-button rounded-md px-3 py-1 text-xs disabled:opacity-50"
        >
          {primaryLabel(known, source, rowBusy)}
        </button>
      </div>
    </article>
  );
}

function RowIconButton({ title, disabled, onClick, children }: { title: string; disabled: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" title={title} aria-label={title} disabled={disabled} onClick={onClick} className="glass-button rounded-md p-1 disabled:opacity-50">
      {children}
    </button>
  );
}

function RecentActivity({ runs }: { runs: IntegrationRun[] }) {
  return (
    <section aria-label="Recent Activity" className="flex flex-col gap-2">
      <h3 className="t-caption">Recent Activity</h3>
      {runs.length === 0 ? (
        <p className="text-xs text-[var(--text-tertiary)]">Activity will show here after Qel runs once.</p>
      ) : (
        <ul className="glass-card flex flex-col gap-2 p-3">
          {runs.map((r) => (
            <li key={r.id} className="flex flex-col text-xs">
              <span className="flex justify-between gap-2">
                <span className="font-medium">{sourceTitle(r.source_id)}</span>
                <span className="text-[var(--text-tertiary)]">{panelTime(r.started_at)}</span>
              </span>
              <span className="text-[var(--text-secondary)]">{runSummary(r)}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
