// The root's chrome that is not a view: the update button, the meeting-alert banner and the
// limited-hardware warning. They float above the frame; the root places them.
import { AnimatePresence, motion } from 'framer-motion';
import { AlertTriangle, Bell, Calendar, Play, RefreshCw, X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { bridgePresent, invoke, listen } from '../../ipc';
import type { MeetingAlert } from '../../ipc-types';
import { readCoreTime } from '../../coreTime';

// The version an update event names: trimmed text, or "unknown" when it names none.
export function updateVersion(payload: unknown): string {
  const v = (payload as { version?: unknown } | null)?.version;
  return typeof v === 'string' && v.trim() !== '' ? v.trim() : 'unknown';
}

export function updateTooltip(version: string): string {
  return version === 'unknown' ? 'Restart Qel to install the latest update' : `Restart Qel to install version ${version}`;
}

// Subscribes only while drawn: an update announced while no framed view is shown is missed.
export function UpdatePill() {
  const [version, setVersion] = useState<string | null>(null);
  const [restarting, setRestarting] = useState(false);
  useEffect(() => {
    if (!bridgePresent()) return undefined;
    return listen('update://pending-restart', (payload) => setVersion(updateVersion(payload)));
  }, []);
  if (version === null) return null;
  const restart = async () => {
    if (restarting) return;
    setRestarting(true);
    try {
      await invoke('relaunch_for_update');
    } catch {
      // The button stays for another try.
    } finally {
      setRestarting(false);
    }
  };
  return (
    <button
      type="button"
      title={updateTooltip(version)}
      aria-label={updateTooltip(version)}
      disabled={restarting}
      onClick={() => void restart()}
      className={
        'group fixed right-3 top-3 z-50 flex items-center gap-1.5 rounded-full border border-[var(--border-default)] ' +
        'bg-[var(--bg-surface)] px-3 py-1 text-xs shadow-md ' +
        (restarting ? 'opacity-60' : '')
      }
    >
      <RefreshCw size={12} aria-hidden className={restarting ? 'animate-spin' : undefined} />
      <span>Update ready</span>
      {version !== 'unknown' && <span className="opacity-70">{` ${version}`}</span>}
      <span>{' · '}</span>
      <span className="group-hover:underline">Restart</span>
    </button>
  );
}

// The local clock time of the alert's start; the raw text when it is no valid date.
export function alertClock(text: string): string {
  const at = readCoreTime(text);
  if (Number.isNaN(at.getTime())) return text;
  return at.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
}

export function MeetingAlertBanner(props: {
  alert: MeetingAlert;
  onStart: () => void;
  onOpenBrief: () => void;
  onDismiss: () => void;
}) {
  const { alert } = props;
  return (
    <div
      role="alert"
      aria-label="Meeting alert"
      className="fixed left-1/2 top-4 z-40 flex -translate-x-1/2 items-start gap-3 rounded-xl border border-[var(--border-default)] bg-[var(--bg-surface)] p-3 shadow-[var(--shadow-lg)]"
      style={{ width: 'min(520px, calc(100vw - 24px))' }}
    >
      <span className="grid h-9 w-9 shrink-0 place-items-center rounded-lg bg-[var(--accent-muted)] text-[var(--accent-text)]">
        <Bell size={16} aria-hidden />
      </span>
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <p className="text-sm font-semibold">{alert.alert_kind === 'starting' ? 'Meeting starting now' : 'Meeting soon'}</p>
        <p className="truncate text-sm">{alert.title}</p>
        <p className="flex items-center gap-1 text-xs text-[var(--text-tertiary)]">
          <span>{alertClock(alert.scheduled_start_at)}</span>
          {alert.calendar_name && (
            <>
              <Calendar size={11} aria-hidden />
              <span>{alert.calendar_name}</span>
            </>
          )}
        </p>
        <div className="mt-1 flex gap-2">
          <button
            type="button"
            onClick={props.onStart}
            className="flex items-center gap-1 rounded-lg bg-[var(--accent)] px-3 py-1 text-xs text-[var(--text-inverse)]"
          >
            <Play size={11} aria-hidden />
            Start recording
          </button>
          <button type="button" onClick={props.onOpenBrief} className="rounded-lg px-3 py-1 text-xs hover:bg-[var(--bg-raised)]">
            Open brief
          </button>
        </div>
      </div>
      <button type="button" aria-label="Dismiss meeting alert" onClick={props.onDismiss} className="text-[var(--text-tertiary)]">
        <X size={14} aria-hidden />
      </button>
    </div>
  );
}

export function HardwareWarning({ show, onDismiss }: { show: boolean; onDismiss: () => void }) {
  return (
    <AnimatePresence>
      {show && (
        <motion.div
          role="status"
          data-hardware-warning
          initial={{ opacity: 0, y: 20 }}
          animate={{ opacity: 1, y: 0 }}
          exit={{ opacity: 0, y: 20 }}
          className="mx-4 mb-4 mt-2 flex max-w-sm shrink-0 items-start gap-3 self-start rounded-xl border border-orange-400/40 bg-orange-50 p-3 text-orange-900 shadow-lg dark:bg-orange-950 dark:text-orange-100"
        >
          <AlertTriangle size={16} aria-hidden className="mt-0.5 shrink-0 text-orange-500" />
          <div className="flex flex-col gap-1">
            <p className="text-sm font-semibold">Limited hardware detected</p>
            <p className="text-xs">
              Your PC specs may not be the best fit for local AI. We have adjusted performance presets, but you may experience slow
              responsiveness or fan noise.
            </p>
          </div>
          <button type="button" aria-label="Dismiss warning" onClick={onDismiss}>
            <X size={14} aria-hidden />
          </button>
        </motion.div>
      )}
    </AnimatePresence>
  );
}
