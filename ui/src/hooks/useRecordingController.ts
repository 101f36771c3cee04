// The main window's one owner of the recording state: it starts, pauses, resumes and stops
// sessions, keeps the current session's transcript by polling the core, holds the provisional
// line and the elapsed time, and answers the control folder's start and stop events. The core
// owns the truth; everything here is a copy refreshed from it.
//
//   idle --startSession / continue / hydrate--> recording --pauseSession--> paused
//   paused --resumeSession--> recording;  recording | paused --stopSession--> idle
//
// While recording a session: the 500 ms poll (every 10th tick a full reload) and the
// provisional line. Leaving "recording" clears the line and reloads the rows once ("post-stop").
// While a session is held, relabel, correction, split and rename events reload the rows.
// While recording or paused, a slower poll of the core's recording state says whether the
// meeting's audio still reaches the disk, and brings the page to the state the core holds the
// meeting in when another caller stopped, paused or resumed it. A page that mounts while the
// core says "starting" (a control-folder start it did not hear of, or a start made before a
// reload) asks again until the meeting runs, and picks it up then. After every start and
// adoption the microphone's mute is read back from the core: a start that joined a meeting
// already recording left that meeting's mute as it was.
import { useCallback, useEffect, useRef, useState } from 'react';
import { readCoreTime } from '../coreTime';
import { invoke, listen } from '../ipc';
import { usePolling } from './usePolling';
import type { RecordingState, TranscriptSegment } from '../ipc-types';
import { provisionalFrom, type ProvisionalLine } from '../transcript/provisional';
import { mergeRows, reconcileRows, rowMarks, sortRows } from '../transcript/rows';

export const POLL_INTERVAL_MS = 500;
// Every tenth poll reloads the whole transcript: incremental polls only bring rows with a new
// id, so rows changed in place show up through these.
export const FULL_POLL_EVERY = 10;
const kClockTickMs = 1000;
// The core answers in whole seconds and the page ticks on its own beat: a difference of one
// second is the two beats, not a wrong clock.
const kClockDriftSeconds = 2;
// The core paces its own failure lines at 5 s; a full disk shows on the page within that.
export const AUDIO_STATE_POLL_MS = 5000;
// How soon a mounting page asks again while the core says a start is under way.
export const STARTING_RECHECK_MS = 250;

export interface RecordingController {
  segments: TranscriptSegment[];
  provisional: ProvisionalLine | null;
  recordingState: RecordingState;
  sessionId: string | null;
  elapsedSeconds: number;
  error: string | null;
  // False while the core says the recording's audio is not reaching the disk.
  audioSaved: boolean;
  // The microphone's mute as the core answered it after the latest start or adoption (a new
  // record each time it answers); null before any.
  coreMicMute: { muted: boolean } | null;
  startSession(title?: string | null, deviceId?: string | null, prepId?: string | null, micMuted?: boolean | null): Promise<void>;
  // Both continue forms rethrow their failure to the caller.
  startContinuedSession(sessionId: string, deviceId?: string | null, micMuted?: boolean | null): Promise<void>;
  startExistingSession(sessionId: string, deviceId?: string | null, micMuted?: boolean | null): Promise<void>;
  // Resolves whether the core stopped the recording.
  stopSession(): Promise<boolean>;
  pauseSession(): Promise<void>;
  resumeSession(): Promise<void>;
  // Shows the failure of an operation done beside the controller (the microphone mute).
  showError(text: string): void;
  // The state as of now, for handlers that run between renders.
  currentState(): RecordingState;
  // Resolves once a start the core is still working on has answered and a running meeting the
  // page mounted beside has been picked up (at once when neither is under way).
  startSettled(): Promise<void>;
}

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

function payloadText(payload: unknown): string {
  return typeof payload === 'object' && payload !== null ? JSON.stringify(payload) : String(payload);
}

function optionalText(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

function optionalFlag(value: unknown): boolean | undefined {
  return typeof value === 'boolean' ? value : undefined;
}

// The state the core holds a session in and the time it has recorded of it, pauses left out;
// null when the core holds another session or cannot say.
async function coreRecording(
  sessionId: string,
): Promise<{ state: RecordingState; seconds: number; micMuted: boolean | undefined } | null> {
  try {
    const active = await invoke('get_active_recording_state');
    if (active?.session_id !== sessionId || (active.recording_state !== 'recording' && active.recording_state !== 'paused')) return null;
    return { state: active.recording_state, seconds: recordedSeconds(active), micMuted: optionalFlag(active.mic_muted) };
  } catch {
    return null;
  }
}

export function recordedSeconds(active: { elapsed_seconds?: number | null; started_at?: string | null }): number {
  return typeof active.elapsed_seconds === 'number' ? active.elapsed_seconds : secondsSince(active.started_at);
}

// Whole seconds from the core's start time to now, not below 0; 0 without a readable time.
export function secondsSince(startedAt: string | null | undefined, now: number = Date.now()): number {
  if (startedAt == null) return 0;
  const at = readCoreTime(startedAt, () => now).getTime();
  return Number.isNaN(at) ? 0 : Math.max(0, Math.floor((now - at) / 1000));
}

const kRefreshEvents = [
  { event: 'transcript:relabeled', tag: 'relabel', line: (p: unknown) => `${payloadText(p)} segments re-labeled, refreshing` },
  { event: 'transcript:corrected', tag: 'diarization-lm', line: (p: unknown) => `${payloadText(p)} corrections applied, refreshing` },
  {
    event: 'transcript:split',
    tag: 'split',
    line: (p: unknown) => {
      const parent = (p as { parent_sequence_number?: unknown } | null)?.parent_sequence_number;
      return `seq ${parent ?? '?'} split into children, refreshing`;
    },
  },
  { event: 'speakers:renamed', tag: 'rename', line: () => 'speakers:renamed fired, refreshing segments' },
] as const;

export function useRecordingController(): RecordingController {
  const [segments, setSegments] = useState<TranscriptSegment[]>([]);
  const [provisional, setProvisional] = useState<ProvisionalLine | null>(null);
  const [recordingState, setRecordingStateValue] = useState<RecordingState>('idle');
  const [sessionId, setSessionIdValue] = useState<string | null>(null);
  const [elapsedSeconds, setElapsedSeconds] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [audioSaved, setAudioSaved] = useState(true);
  const [coreMicMute, setCoreMicMute] = useState<{ muted: boolean } | null>(null);
  const followCoreMute = useCallback((muted: boolean | undefined) => {
    if (muted !== undefined) setCoreMicMute({ muted });
  }, []);
  // Bumped by every start and adoption so the elapsed clock restarts even when neither the
  // state nor the session changed.
  const [clockRun, setClockRun] = useState(0);

  // Read by event handlers and answers that land between renders.
  const stateRef = useRef<RecordingState>('idle');
  // The start call the core has not answered yet: until it does, the state still reads idle.
  const startInFlight = useRef<Promise<unknown> | null>(null);
  // Settles once the page knows whether the core was already recording when it mounted: a
  // reloaded page that started a meeting before would end the one running.
  const hydration = useRef<Promise<void>>(Promise.resolve());
  const sessionRef = useRef<string | null>(null);
  const seqMark = useRef(0);
  const rowMark = useRef(0);
  const clockBase = useRef(0);
  const pausedTotal = useRef(0);
  // Every start and adoption takes a number; an adoption whose number is no longer the latest
  // drops its answer.
  const op = useRef(0);

  // Counts the page's state changes, so a state answer asked for before one is not applied over it.
  const stateChanges = useRef(0);

  const setRecordingState = useCallback((s: RecordingState) => {
    stateRef.current = s;
    stateChanges.current += 1;
    setRecordingStateValue(s);
  }, []);
  const setSessionId = useCallback((id: string | null) => {
    sessionRef.current = id;
    setSessionIdValue(id);
  }, []);

  const setMarks = useCallback((rows: readonly TranscriptSegment[]) => {
    const m = rowMarks(rows);
    seqMark.current = m.seq;
    rowMark.current = m.rowId;
  }, []);

  const fullRefresh = useCallback(
    async (tag: string) => {
      const sid = sessionRef.current;
      if (sid === null) return;
      try {
        const rows = await invoke('get_session_transcript', { sessionId: sid });
        if (sessionRef.current !== sid) return;
        setSegments((held) => reconcileRows(held, rows));
        if (rows.length > 0) setMarks(rows);
      } catch (err) {
        console.error(`[${tag}] Failed to refresh segments:`, err);
      }
    },
    [setMarks],
  );

  const adopt = useCallback(
    async (id: string, state: RecordingState = 'recording', recordedSeconds = 0, micMuted?: boolean) => {
      const mine = ++op.current;
      let rows: TranscriptSegment[] = [];
      try {
        rows = await invoke('get_session_transcript', { sessionId: id });
      } catch {
        // an unreadable transcript starts empty; the polls fill it
      }
      if (op.current !== mine) return;
      setSessionId(id);
      setSegments(sortRows(rows));
      setMarks(rows);
      setProvisional(null);
      pausedTotal.current = recordedSeconds;
      setElapsedSeconds(recordedSeconds);
      setRecordingState(state);
      setClockRun((n) => n + 1);
      followCoreMute(micMuted);
    },
    [followCoreMute, setMarks, setRecordingState, setSessionId],
  );

  const track = <T,>(call: Promise<T>): Promise<T> => {
    startInFlight.current = call;
    const clear = () => {
      if (startInFlight.current === call) startInFlight.current = null;
    };
    call.then(clear, clear);
    return call;
  };

  const startSession = useCallback(
    async (title?: string | null, deviceId?: string | null, prepId?: string | null, micMuted?: boolean | null) => {
      ++op.current;
      setError(null);
      setSegments([]);
      setProvisional(null);
      setElapsedSeconds(0);
      // The clock base is set on entering "recording"; a refused start while recording keeps
      // the running session's.
      pausedTotal.current = 0;
      seqMark.current = 0;
      rowMark.current = 0;
      try {
        const id = await track(
          invoke('start_session', {
            title: title || null,
            deviceId: deviceId || null,
            prepId: prepId || null,
            micMuted: typeof micMuted === 'boolean' ? micMuted : null,
          }),
        );
        setSessionId(id);
        setRecordingState('recording');
        setClockRun((n) => n + 1);
        followCoreMute((await coreRecording(id))?.micMuted);
      } catch (err) {
        setError(errorText(err));
      }
    },
    [followCoreMute, setRecordingState, setSessionId],
  );

  const startWith = useCallback(
    async (
      command: 'start_continued_session' | 'start_existing_session',
      sessionId: string,
      deviceId?: string | null,
      micMuted?: boolean | null,
    ) => {
      setError(null);
      try {
        // Tracked up to the adopted state, which lands only after the transcript is read.
        await track(
          invoke(command, {
            sessionId,
            deviceId: deviceId || null,
            micMuted: typeof micMuted === 'boolean' ? micMuted : null,
          }).then(async (id) => {
            const held = await coreRecording(id);
            await adopt(id, held?.state ?? 'recording', held?.seconds ?? 0, held?.micMuted);
          }),
        );
      } catch (err) {
        setError(errorText(err));
        throw err;
      }
    },
    [adopt],
  );

  const startContinuedSession = useCallback(
    (sessionId: string, deviceId?: string | null, micMuted?: boolean | null) =>
      startWith('start_continued_session', sessionId, deviceId, micMuted),
    [startWith],
  );
  const startExistingSession = useCallback(
    (sessionId: string, deviceId?: string | null, micMuted?: boolean | null) =>
      startWith('start_existing_session', sessionId, deviceId, micMuted),
    [startWith],
  );

  const stopSession = useCallback(async () => {
    setError(null);
    try {
      await invoke('stop_session');
      setRecordingState('idle');
      return true;
    } catch (err) {
      setError(errorText(err));
      return false;
    }
  }, [setRecordingState]);

  // Pause and resume: the same call on the held session, then the new state.
  const setPaused = useCallback(
    async (paused: boolean) => {
      setError(null);
      const sid = sessionRef.current;
      if (sid === null) return;
      try {
        await invoke(paused ? 'pause_session' : 'resume_session', { sessionId: sid });
        if (paused) pausedTotal.current = (Date.now() - clockBase.current) / 1000;
        setRecordingState(paused ? 'paused' : 'recording');
      } catch (err) {
        setError(errorText(err));
      }
    },
    [setRecordingState],
  );
  const pauseSession = useCallback(() => setPaused(true), [setPaused]);
  const resumeSession = useCallback(() => setPaused(false), [setPaused]);

  const showError = useCallback((text: string) => setError(text), []);
  const currentState = useCallback(() => stateRef.current, []);
  const startSettled = useCallback(async () => {
    await hydration.current;
    // Only waits: the start's caller reports its failure.
    await startInFlight.current?.catch(() => undefined);
  }, []);

  // A page reloaded during a meeting picks the running session up; one that mounts while a
  // start is under way waits for it. A start or adoption of the page's own ends the wait.
  useEffect(() => {
    const mine = op.current;
    let live = true;
    let timer: number | undefined;
    let done = () => {};
    hydration.current = new Promise<void>((resolve) => (done = resolve));
    const hydrate = async () => {
      let again = false;
      try {
        const active = await invoke('get_active_recording_state');
        if (!live || op.current !== mine) return;
        if (active?.recording_state === 'starting') {
          again = true;
          timer = window.setTimeout(() => void hydrate(), STARTING_RECHECK_MS);
          return;
        }
        if (!active?.session_id || active.recording_state === 'idle') return;
        // The core counts the time recorded, its pauses left out.
        await adopt(active.session_id, active.recording_state, recordedSeconds(active), optionalFlag(active.mic_muted));
      } catch {
        // no running session to pick up
      } finally {
        if (!again) done();
      }
    };
    void hydrate();
    return () => {
      live = false;
      window.clearTimeout(timer);
      done();
    };
  }, [adopt]);

  // The control folder's events, subscribed once; the handlers read the state through refs.
  useEffect(() => {
    const offStart = listen('control:start', (payload) => {
      if (stateRef.current === 'recording') {
        console.log('[control:start] already recording, ignoring');
        return;
      }
      const p = (typeof payload === 'object' && payload !== null ? payload : {}) as Record<string, unknown>;
      const request = {
        title: optionalText(p.title),
        device_id: optionalText(p.device_id),
        prep_id: optionalText(p.prep_id),
        mic_muted: typeof p.mic_muted === 'boolean' ? p.mic_muted : undefined,
      };
      console.log('[control:start] starting session', request);
      void startSession(request.title, request.device_id, request.prep_id, request.mic_muted);
    });
    const offStop = listen('control:stop', () => {
      if (stateRef.current === 'idle') {
        console.log('[control:stop] not recording, ignoring');
        return;
      }
      console.log('[control:stop] stopping session');
      void stopSession();
    });
    return () => {
      offStart();
      offStop();
    };
  }, [startSession, stopSession]);

  useEffect(() => {
    if (sessionId === null) return;
    const offs = kRefreshEvents.map(({ event, tag, line }) =>
      listen(event, (payload) => {
        console.log(`[${tag}] ${line(payload)}`);
        void fullRefresh(tag);
      }),
    );
    return () => offs.forEach((off) => off());
  }, [sessionId, fullRefresh]);

  // A disk that stops taking the audio is told at once; the poll below only confirms it.
  useEffect(() => {
    if (sessionId === null) return;
    return listen('audio:saving', (payload) => {
      const p = (typeof payload === 'object' && payload !== null ? payload : {}) as Record<string, unknown>;
      if (p.session_id === sessionRef.current) setAudioSaved(p.saved !== false);
    });
  }, [sessionId]);

  useEffect(() => {
    if (sessionId === null) {
      setProvisional(null);
      return;
    }
    if (recordingState === 'recording') {
      return listen('transcript:provisional', (payload) => {
        const line = provisionalFrom(payload);
        if (line === null) return;
        if (line.session_id !== undefined && line.session_id !== sessionRef.current) return;
        setProvisional(line);
      });
    }
    setProvisional(null);
    void fullRefresh('post-stop');
  }, [sessionId, recordingState, fullRefresh]);

  // The transcript poll. Ticks are not serialised: a slow answer does not hold back the next
  // tick, and every answer is merged into the rows held when it lands.
  useEffect(() => {
    if (sessionId === null || recordingState !== 'recording') return;
    let tick = 0;
    const poll = async (full: boolean) => {
      const started = performance.now();
      try {
        if (full) {
          const rows = await invoke('get_session_transcript', { sessionId });
          if (sessionRef.current !== sessionId) return;
          if (rows.length > 0) {
            setSegments((held) => reconcileRows(held, rows));
            setMarks(rows);
          }
          console.debug(`[lag-probe] poll dur=${(performance.now() - started).toFixed(1)}ms segs=${rows.length} full=true`);
          return;
        }
        const rows = await invoke('get_transcript_segments', {
          sessionId,
          afterSequence: seqMark.current,
          afterRowId: rowMark.current,
        });
        if (sessionRef.current !== sessionId || rows.length === 0) return;
        setSegments((held) => mergeRows(held, rows));
        const m = rowMarks(rows);
        seqMark.current = Math.max(seqMark.current, m.seq);
        rowMark.current = Math.max(rowMark.current, m.rowId);
        console.debug(`[lag-probe] poll dur=${(performance.now() - started).toFixed(1)}ms segs=${rows.length} full=false`);
      } catch (err) {
        console.error('[poll] Failed to get segments:', err);
      }
    };
    const timer = window.setInterval(() => {
      tick += 1;
      void poll(tick % FULL_POLL_EVERY === 0);
    }, POLL_INTERVAL_MS);
    return () => window.clearInterval(timer);
  }, [sessionId, recordingState, setMarks]);

  // A clock that drifted from the core's (a tab asleep in the background, a start the page
  // adopted late) is set to the core's time.
  const followCoreClock = (seconds: number) => {
    const shown = Math.floor((Date.now() - clockBase.current) / 1000);
    if (Math.abs(shown - seconds) < kClockDriftSeconds) return;
    clockBase.current = Date.now() - seconds * 1000;
    setElapsedSeconds(seconds);
  };

  // Whether audio reaches the disk, and the state the core holds the meeting in: a stop or pause
  // made elsewhere (another window, the tray, a quit) is followed here, unless the page changed
  // the state itself while the answer was on its way.
  const held = sessionId !== null && recordingState !== 'idle';
  usePolling(
    async () => {
      const sid = sessionRef.current;
      const changes = stateChanges.current;
      const active = await invoke('get_active_recording_state');
      if (sid === null || sessionRef.current !== sid) return;
      const mine = active?.session_id === sid;
      if (mine) setAudioSaved(active.audio_saved !== false);
      if (stateChanges.current !== changes || startInFlight.current !== null) return;
      // An answer about another session says nothing about this one.
      if (!mine && active?.session_id != null) return;
      const core = mine ? active.recording_state : 'idle';
      if (mine && core === 'recording' && core === stateRef.current) {
        followCoreClock(recordedSeconds(active));
        return;
      }
      if (core === 'starting' || core === stateRef.current) return;
      if (mine && typeof active.elapsed_seconds === 'number') {
        pausedTotal.current = active.elapsed_seconds;
        setElapsedSeconds(active.elapsed_seconds);
      }
      setRecordingState(core);
    },
    AUDIO_STATE_POLL_MS,
    held,
    sessionId,
  );
  useEffect(() => {
    if (!held) setAudioSaved(true);
  }, [held]);

  // The elapsed clock counts recorded time only: entering "recording" continues from the paused
  // total.
  useEffect(() => {
    if (recordingState !== 'recording') return;
    clockBase.current = Date.now() - pausedTotal.current * 1000;
    const timer = window.setInterval(() => {
      // A tick between a change of state and its render would overwrite the time it set.
      if (stateRef.current !== 'recording') return;
      setElapsedSeconds(Math.floor((Date.now() - clockBase.current) / 1000));
    }, kClockTickMs);
    return () => window.clearInterval(timer);
  }, [recordingState, sessionId, clockRun]);

  return {
    segments,
    provisional,
    recordingState,
    sessionId,
    elapsedSeconds,
    error,
    audioSaved,
    coreMicMute,
    startSession,
    startContinuedSession,
    startExistingSession,
    stopSession,
    pauseSession,
    resumeSession,
    showError,
    currentState,
    startSettled,
  };
}
