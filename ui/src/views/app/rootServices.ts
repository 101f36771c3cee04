// The main window's share of the background scheduling: the local model's status as the page
// keeps it, the idle watch (the core's idle worker while the user is away, the model unloaded
// after a long absence), the work done on each window focus, and the meeting-alert events.
// Decisions are pure functions below the hook; the hook owns the timer and the listeners.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useWindowEvent } from '../../hooks/useWindowEvent';
import { bridgePresent, invoke, listen } from '../../ipc';
import { syncPageMarks, writeMark } from '../../pageMarks';
import type { MeetingAlert, RecordingState } from '../../ipc-types';
import type { NavParams, ViewName } from './rootRules';

export const IDLE_CHECK_MS = 30_000;
// Away this long before the idle worker may run: a short pause is not absence.
export const IDLE_MIN_MS = 30_000;
// Away this long and the local model's memory goes back to the system.
export const IDLE_UNLOAD_MS = 1_800_000;

export type IdleAction = 'activity' | 'cycle' | 'unload' | 'none';

// What one idle check does. A meeting counts as activity, so idle time starts when it ends.
export function idleAction(now: number, lastActivity: number, recordingState: RecordingState): IdleAction {
  if (recordingState !== 'idle') return 'activity';
  const idle = now - lastActivity;
  if (idle > IDLE_UNLOAD_MS) return 'unload';
  if (idle > IDLE_MIN_MS && idle < IDLE_UNLOAD_MS) return 'cycle';
  return 'none';
}

export interface RootServicesInputs {
  signedIn: boolean;
  // Read at the time of use: the timer and listeners outlive renders.
  signedInNow: () => boolean;
  recordingState: () => RecordingState;
  view: () => ViewName;
  navigate: (view: ViewName, params?: NavParams) => void;
  startRecording: (prepId?: string, title?: string) => void;
  now?: () => number;
}

export interface RootServices {
  modelStatus: string;
  // Starts the local model; "ready" once it answers. Failures are left to the status events.
  startModel: () => void;
  alert: MeetingAlert | null;
  clearAlert: () => void;
  lowSpec: boolean;
  dismissLowSpec: () => void;
}

const ignore = () => undefined;

// The limited-hardware warning, once dismissed, stays away on this machine's page (the hardware
// does not change between starts).
export const LOW_SPEC_DISMISSED_KEY = 'quorvane.lowspec.dismissed';

function lowSpecDismissed(): boolean {
  try {
    return localStorage.getItem(LOW_SPEC_DISMISSED_KEY) === 'true';
  } catch {
    return false;
  }
}

export function useRootServices(inputs: RootServicesInputs): RootServices {
  const ref = useRef(inputs);
  ref.current = inputs;
  const clock = useCallback(() => (ref.current.now ?? Date.now)(), []);
  const [modelStatus, setModelStatus] = useState('not_downloaded');
  const [alert, setAlert] = useState<MeetingAlert | null>(null);
  const alertRef = useRef<MeetingAlert | null>(null);
  const [lowSpec, setLowSpec] = useState(false);
  const lastActivity = useRef(clock());

  const showAlert = useCallback((next: MeetingAlert | null) => {
    alertRef.current = next;
    setAlert(next);
  }, []);

  const startModel = useCallback(() => {
    invoke('initialize_llm').then(() => setModelStatus('ready'), ignore);
  }, []);

  useEffect(() => {
    let live = true;
    if (bridgePresent()) {
      // Dismissed in another window engine of this data folder counts too.
      Promise.all([invoke('get_hardware_profile'), syncPageMarks()]).then(
        ([profile]) => {
          if (live && profile?.low_spec === true && !lowSpecDismissed()) setLowSpec(true);
        },
        (err) => console.error('Failed to fetch hardware profile:', err),
      );
    }
    invoke('get_llm_status').then((answer) => {
      if (!live || typeof answer?.status !== 'string') return;
      setModelStatus(answer.status);
      if (answer.status === 'unloaded') startModel();
    }, ignore);
    if (!bridgePresent()) {
      return () => {
        live = false;
      };
    }
    const offs = [
      listen<{ status?: string }>('llm:status', (p) => {
        if (live && typeof p?.status === 'string') setModelStatus(p.status);
      }),
      listen<MeetingAlert>('meeting-alert:due', (p) => {
        if (live && p) showAlert(p);
      }),
      listen<{ prep_id?: string | null; title?: string | null }>('recording:start-now', (p) => {
        if (!live) return;
        showAlert(null);
        ref.current.startRecording(p?.prep_id ?? undefined, p?.title ?? undefined);
      }),
      listen<{ prep_id?: string }>('meeting-alert:open-brief', (p) => {
        if (!live) return;
        showAlert(null);
        ref.current.navigate('meeting-prep', { prepId: p?.prep_id });
      }),
    ];
    return () => {
      live = false;
      for (const off of offs) off();
    };
  }, [showAlert, startModel]);

  const touch = useCallback(() => {
    lastActivity.current = clock();
  }, [clock]);
  useWindowEvent('click', touch);
  useWindowEvent('keydown', touch);

  // Reinstalled when sign-in changes, as the focus work depends on it.
  useEffect(() => {
    const timer = window.setInterval(() => {
      const now = clock();
      switch (idleAction(now, lastActivity.current, ref.current.recordingState())) {
        case 'activity':
          lastActivity.current = now;
          break;
        case 'cycle':
          invoke('run_idle_cycle').catch(ignore);
          break;
        case 'unload':
          void (async () => {
            const ready = await invoke('is_llm_ready').catch(() => false);
            if (ready !== true) return;
            // "unloaded", not "not_downloaded": the model file is still there to start again.
            await invoke('unload_llm').then(() => setModelStatus('unloaded'), ignore);
          })();
          break;
        case 'none':
          break;
      }
    }, IDLE_CHECK_MS);
    return () => window.clearInterval(timer);
  }, [clock, inputs.signedIn]);

  useWindowEvent('focus', () => {
    touch();
    const held = alertRef.current;
    if (held && ref.current.view() !== 'recording') ref.current.navigate('meeting-prep', { prepId: held.prep_id });
    if (!ref.current.signedInNow()) return;
    void (async () => {
      const ready = await invoke('is_llm_ready').catch(() => false);
      if (ready !== true) startModel();
      invoke('run_due_integration_sync').catch(ignore);
      invoke('run_due_meeting_alerts').catch(ignore);
    })();
  });

  return {
    modelStatus,
    startModel,
    alert,
    clearAlert: useCallback(() => showAlert(null), [showAlert]),
    lowSpec,
    dismissLowSpec: useCallback(() => {
      setLowSpec(false);
      writeMark(LOW_SPEC_DISMISSED_KEY, 'true');
    }, []),
  };
}
