import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ActiveRecordingState, TranscriptSegment } from '../ipc-types';
import { fakeCore } from '../testing/fakeCore';
import { STARTING_RECHECK_MS, useRecordingController } from './useRecordingController';

vi.mock('../ipc', async () => (await import('../testing/fakeCore')).ipcModule);

function row(id: number, start: number, text = `row ${id}`): TranscriptSegment {
  return { id, sequence_number: id, speaker: 'Speaker 1', speaker_index: 1, audio_source: 'system', text, start_time_seconds: start, end_time_seconds: start + 1 };
}

// The core as far as the controller sees it: one session's rows and its recording state. Its
// recorded time is `active.elapsed_seconds` as of the moment `active` was set, and grows from
// there while it records, as the core's does.
function installCore() {
  let active: ActiveRecordingState = { session_id: null, recording_state: 'idle', started_at: null, elapsed_seconds: 0, audio_saved: true, mic_muted: false };
  let since = Date.now();
  const recorded = () => active.elapsed_seconds + (active.recording_state === 'recording' ? Math.floor((Date.now() - since) / 1000) : 0);
  const core = {
    rows: [] as TranscriptSegment[],
    get active(): ActiveRecordingState {
      return { ...active, elapsed_seconds: recorded() };
    },
    set active(value: ActiveRecordingState) {
      active = value;
      since = Date.now();
    },
    ids: ['s1', 's2', 's3'],
  };
  // The recording state follows the calls, as the core's does; a new session starts at 0.
  const now = (session_id: string | null, recording_state: ActiveRecordingState['recording_state']) => {
    const fresh = session_id !== active.session_id;
    core.active = { ...core.active, session_id, recording_state, ...(fresh ? { elapsed_seconds: 0 } : {}) };
    return null;
  };
  fakeCore.install({
    get_active_recording_state: () => core.active,
    start_session: () => {
      const id = core.ids.shift() ?? null;
      now(id, 'recording');
      return id;
    },
    stop_session: () => now(null, 'idle'),
    pause_session: () => now(core.active.session_id, 'paused'),
    resume_session: () => now(core.active.session_id, 'recording'),
    get_session_transcript: () => core.rows,
    get_transcript_segments: (a) => core.rows.filter((r) => (r.id ?? 0) > Number(a.afterRowId)),
  });
  return core;
}

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

async function mount() {
  const hook = renderHook(() => useRecordingController());
  await advance(0);
  return hook;
}

beforeEach(() => {
  fakeCore.reset();
  vi.useFakeTimers();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

describe('polling while recording', () => {
  it('polls after the marks every 500 ms and reloads everything every tenth tick', async () => {
    const core = installCore();
    const { result } = await mount();
    await act(() => result.current.startSession());
    expect(result.current).toMatchObject({ sessionId: 's1', recordingState: 'recording' });

    core.rows = [row(1, 4), row(2, 1)];
    await advance(500);
    expect(result.current.segments.map((r) => r.id)).toEqual([2, 1]);
    core.rows.push(row(3, 2));
    await advance(500);
    expect(result.current.segments.map((r) => r.id)).toEqual([2, 3, 1]);
    expect(fakeCore.calls('get_transcript_segments').map((a) => a.afterRowId)).toEqual([0, 2]);

    await advance(4000);
    expect(fakeCore.calls('get_transcript_segments')).toHaveLength(9);
    expect(fakeCore.calls('get_session_transcript')).toHaveLength(1);
  });

  it('keeps the rows on an empty full poll and a failed poll, and empties them on an empty event refresh', async () => {
    const core = installCore();
    const { result } = await mount();
    await act(() => result.current.startSession());
    core.rows = [row(1, 1), row(2, 2)];
    await advance(500);
    const held = result.current.segments;
    core.rows = [];
    await advance(4500);
    expect(result.current.segments).toBe(held);

    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    fakeCore.install({ get_transcript_segments: () => { throw new Error('database is locked'); } });
    await advance(500);
    expect(result.current.segments).toBe(held);
    expect(error).toHaveBeenCalledWith('[poll] Failed to get segments:', expect.objectContaining({ message: 'database is locked' }));

    act(() => fakeCore.push('transcript:relabeled', { count: 2 }));
    await advance(0);
    expect(result.current.segments).toEqual([]);
  });

  it('stops polling on pause after one post-stop refresh', async () => {
    const core = installCore();
    const { result } = await mount();
    await act(() => result.current.startSession());
    core.rows = [row(1, 1)];
    await advance(1000);
    const polls = fakeCore.calls('get_transcript_segments').length;
    await act(() => result.current.pauseSession());
    await advance(10_000);
    expect(result.current.recordingState).toBe('paused');
    expect(fakeCore.calls('get_transcript_segments')).toHaveLength(polls);
    expect(fakeCore.calls('get_session_transcript')).toEqual([{ sessionId: 's1' }]);
  });
});

describe('audio saved', () => {
  it('follows the core every 5 s while a session is held, and reads saved again once idle', async () => {
    const core = installCore();
    const { result } = await mount();
    const polls = () => fakeCore.calls('get_active_recording_state').length;
    const hydration = polls();
    await advance(10000);
    expect(polls()).toBe(hydration);   // no session, no poll

    core.active = { ...core.active, session_id: 's1', recording_state: 'recording', audio_saved: false };
    await act(() => result.current.startSession());
    await advance(0);
    expect(result.current.audioSaved).toBe(false);   // asked at once
    core.active = { ...core.active, audio_saved: true };
    await advance(4900);
    expect(result.current.audioSaved).toBe(false);   // paced, not yet asked again
    await advance(100);
    expect(result.current.audioSaved).toBe(true);

    core.active = { ...core.active, audio_saved: false };
    await act(() => result.current.pauseSession());
    await advance(5000);
    expect(result.current.audioSaved).toBe(false);   // a paused meeting still says so

    // An answer about another session, or a failed call, changes nothing.
    core.active = { ...core.active, session_id: 'other', audio_saved: true };
    await advance(5000);
    expect(result.current.audioSaved).toBe(false);
    fakeCore.install({ get_active_recording_state: () => { throw new Error('database is locked'); } });
    await advance(5000);
    expect(result.current.audioSaved).toBe(false);

    // The core's word that saving failed, or works again, is taken at once, for this session only.
    act(() => fakeCore.push('audio:saving', { session_id: 'other', saved: true }));
    expect(result.current.audioSaved).toBe(false);
    act(() => fakeCore.push('audio:saving', { session_id: 's1', saved: true }));
    expect(result.current.audioSaved).toBe(true);
    act(() => fakeCore.push('audio:saving', { session_id: 's1', saved: false, error: 'No space left on device' }));
    expect(result.current.audioSaved).toBe(false);

    await act(() => result.current.stopSession());
    expect(result.current.audioSaved).toBe(true);
    const stopped = polls();
    await advance(20000);
    expect(polls()).toBe(stopped);
  });
});

describe('a meeting changed elsewhere', () => {
  // Another window's End, the tray or a quit stops the meeting without the page: the state poll
  // brings the page to the core's state, with the time the core recorded.
  it('follows a pause, a resume and a stop the page did not make', async () => {
    const core = installCore();
    const { result } = await mount();
    await act(() => result.current.startSession());
    await advance(12_000);
    expect(result.current).toMatchObject({ recordingState: 'recording', elapsedSeconds: 12 });

    core.active = { ...core.active, recording_state: 'paused', elapsed_seconds: 14 };
    await advance(5000);
    expect(result.current).toMatchObject({ recordingState: 'paused', elapsedSeconds: 14 });
    core.active = { ...core.active, recording_state: 'recording' };
    await advance(5000);
    expect(result.current.recordingState).toBe('recording');
    await advance(3000);
    expect(result.current.elapsedSeconds).toBeGreaterThanOrEqual(17);

    core.active = { session_id: null, recording_state: 'idle', started_at: null, elapsed_seconds: 0, audio_saved: true, mic_muted: false };
    await advance(5000);
    expect(result.current).toMatchObject({ sessionId: 's1', recordingState: 'idle' });
    const shown = result.current.elapsedSeconds;
    const polls = fakeCore.calls('get_transcript_segments').length;
    await advance(5000);
    expect(result.current.elapsedSeconds).toBe(shown);   // the clock stopped
    expect(fakeCore.calls('get_transcript_segments')).toHaveLength(polls);   // and the transcript poll
  });

  it('keeps a state the page set while an older answer was on its way', async () => {
    const core = installCore();
    const { result } = await mount();
    await act(() => result.current.startSession());
    let answer: (a: ActiveRecordingState) => void = () => {};
    fakeCore.install({ get_active_recording_state: () => new Promise<ActiveRecordingState>((resolve) => (answer = resolve)) });
    await advance(5000);   // asked while recording
    await act(() => result.current.pauseSession());
    await act(async () => answer({ ...core.active, recording_state: 'recording' }));
    expect(result.current.recordingState).toBe('paused');
  });
});

describe('control events', () => {
  it('ignores a start while recording and replaces a paused session', async () => {
    installCore();
    const { result } = await mount();
    await act(() => result.current.startSession());
    act(() => fakeCore.push('control:start', { title: 'Ignored' }));
    await advance(0);
    expect(fakeCore.calls('start_session')).toHaveLength(1);

    await act(() => result.current.pauseSession());
    act(() => fakeCore.push('control:start', { title: 'Standup', device_id: 'mic-2', mic_muted: true }));
    await advance(0);
    expect(fakeCore.calls('start_session')[1]).toEqual({ title: 'Standup', deviceId: 'mic-2', prepId: null, micMuted: true });
    expect(result.current).toMatchObject({ sessionId: 's2', recordingState: 'recording' });
  });

  it('stops a paused session and ignores a stop while idle', async () => {
    installCore();
    const { result } = await mount();
    act(() => fakeCore.push('control:stop', null));
    await advance(0);
    expect(fakeCore.calls('stop_session')).toHaveLength(0);

    await act(() => result.current.startSession());
    await act(() => result.current.pauseSession());
    act(() => fakeCore.push('control:stop', null));
    await advance(0);
    expect(fakeCore.calls('stop_session')).toHaveLength(1);
    expect(result.current).toMatchObject({ sessionId: 's1', recordingState: 'idle' });
  });
});

describe('provisional line', () => {
  it('shows lines of the held session only, and drops the line on pause', async () => {
    installCore();
    const { result } = await mount();
    await act(() => result.current.startSession());
    act(() => fakeCore.push('transcript:provisional', { session_id: 's1', text: 'so the plan', source: 'system' }));
    expect(result.current.provisional).toMatchObject({ text: 'so the plan', speaker: 'Others', cluster_id: 1 });
    act(() => fakeCore.push('transcript:provisional', { session_id: 'other', text: 'elsewhere' }));
    act(() => fakeCore.push('transcript:provisional', { session_id: 's1', text: '  ' }));
    expect(result.current.provisional?.text).toBe('so the plan');
    await act(() => result.current.pauseSession());
    expect(result.current.provisional).toBeNull();
  });
});

describe('a start under way', () => {
  it('settles once a continued session is recording, after its transcript is read', async () => {
    const core = installCore();
    const { result } = await mount();
    let answer: (id: string) => void = () => {};
    let rowsRead: (rows: TranscriptSegment[]) => void = () => {};
    fakeCore.install({
      start_continued_session: () => new Promise<string>((resolve) => (answer = resolve)),
      get_session_transcript: () => new Promise<TranscriptSegment[]>((resolve) => (rowsRead = resolve)),
    });
    let settled = false;
    await act(async () => {
      void result.current.startContinuedSession('old');
      await Promise.resolve();
      void result.current.startSettled().then(() => {
        settled = true;
        expect(result.current.currentState()).toBe('recording');
      });
    });
    core.active = { ...core.active, session_id: 's9', recording_state: 'recording' };
    await act(async () => answer('s9'));
    expect(settled).toBe(false);
    await act(async () => rowsRead([]));
    expect(settled).toBe(true);
    // Nothing under way: at once.
    await act(() => result.current.startSettled());
  });

  // Meet Now waits for this before it decides between going to the meeting and starting one.
  it('settles after a running meeting the page mounted beside has been picked up', async () => {
    const core = installCore();
    core.active = { session_id: 'live', recording_state: 'recording', started_at: null, elapsed_seconds: 30, audio_saved: true, mic_muted: false };
    let rowsRead: (rows: TranscriptSegment[]) => void = () => {};
    fakeCore.install({ get_session_transcript: () => new Promise<TranscriptSegment[]>((resolve) => (rowsRead = resolve)) });
    const { result } = renderHook(() => useRecordingController());
    let state: string | null = null;
    void result.current.startSettled().then(() => (state = result.current.currentState()));
    await advance(0);
    expect(state).toBeNull();
    await act(async () => rowsRead([]));
    expect(state).toBe('recording');
  });
});

describe('hydration and the elapsed clock', () => {
  // Started 100 s ago, 30 s of it paused: the clock shows the 70 s the core counts as recorded.
  it('counts a session picked up while paused from the time the core recorded and carries on after resume', async () => {
    const core = installCore();
    vi.setSystemTime(Date.UTC(2025, 0, 2, 3, 1, 40));
    core.active = { session_id: 'live', recording_state: 'paused', started_at: '2025-01-02 03:00:00', elapsed_seconds: 70, audio_saved: true, mic_muted: false };
    core.rows = [row(2, 5), row(1, 3)];
    const { result } = await mount();
    expect(result.current).toMatchObject({ sessionId: 'live', recordingState: 'paused', elapsedSeconds: 70 });
    expect(result.current.segments.map((r) => r.id)).toEqual([1, 2]);
    await advance(3000);
    expect(result.current.elapsedSeconds).toBe(70);
    await act(() => result.current.resumeSession());
    await advance(2000);
    expect(result.current.elapsedSeconds).toBe(72);
  });

  // A control-folder start announced before the page listened, asked about before the core's own
  // start: the core says "starting" until the meeting runs.
  it('asks again while the core says a start is under way and picks the meeting up once it runs', async () => {
    const core = installCore();
    vi.setSystemTime(Date.UTC(2025, 0, 2, 3, 0, 5));
    core.active = { session_id: null, recording_state: 'starting', started_at: null, elapsed_seconds: 0, audio_saved: true, mic_muted: false };
    const { result } = await mount();
    await advance(STARTING_RECHECK_MS * 3);
    expect(result.current).toMatchObject({ sessionId: null, recordingState: 'idle' });
    expect(fakeCore.calls('get_active_recording_state').length).toBe(4);
    core.active = { session_id: 'core', recording_state: 'recording', started_at: '2025-01-02 03:00:00', elapsed_seconds: 6, audio_saved: true, mic_muted: false };
    core.rows = [row(1, 1)];
    await advance(STARTING_RECHECK_MS);
    expect(result.current).toMatchObject({ sessionId: 'core', recordingState: 'recording', elapsedSeconds: 6 });
    expect(result.current.segments.map((r) => r.id)).toEqual([1]);
  });

  it('stops asking when the start comes to nothing, when the page starts one itself, or on unmount', async () => {
    const starting = { session_id: null, recording_state: 'starting', started_at: null, elapsed_seconds: 0, audio_saved: true, mic_muted: false } as const;
    const ends = {
      'the start failed': async (core: ReturnType<typeof installCore>) => { core.active = { ...starting, recording_state: 'idle' }; },
      'the page started its own': async (core: ReturnType<typeof installCore>, hook: Awaited<ReturnType<typeof mount>>) => {
        await act(() => hook.result.current.startSession());
        core.active = { ...starting, session_id: 'other', recording_state: 'recording' };
      },
      'unmounted': async (_core: ReturnType<typeof installCore>, hook: Awaited<ReturnType<typeof mount>>) => hook.unmount(),
    };
    for (const [name, end] of Object.entries(ends)) {
      fakeCore.reset();
      const core = installCore();
      core.active = { ...starting };
      const hook = await mount();
      await end(core, hook);
      await advance(STARTING_RECHECK_MS);
      const asked = fakeCore.calls('get_active_recording_state').length;
      await advance(STARTING_RECHECK_MS * 4);
      expect(fakeCore.calls('get_active_recording_state').length, name).toBe(asked);
      if (name !== 'unmounted') expect(hook.result.current.sessionId, name).toBe(name === 'the start failed' ? null : 's1');
      hook.unmount();
    }
  });

  // The list's "Live" entry and the detail's "Return Live" rejoin a running meeting: its clock
  // is the core's, and a paused one stays paused.
  it('rejoins a running meeting at the time the core recorded, in the state the core holds it', async () => {
    for (const state of ['recording', 'paused'] as const) {
      fakeCore.reset();
      const core = installCore();
      const { result, unmount } = await mount();
      core.active = { session_id: 'live', recording_state: state, started_at: '2025-01-02 03:00:00', elapsed_seconds: 59, audio_saved: true, mic_muted: false };
      fakeCore.install({ start_existing_session: () => 'live' });
      await act(() => result.current.startExistingSession('live'));
      expect(result.current, state).toMatchObject({ sessionId: 'live', recordingState: state, elapsedSeconds: 59 });
      await advance(2000);
      expect(result.current.elapsedSeconds, state).toBe(state === 'recording' ? 61 : 59);
      unmount();
    }
  });

  it('sets a clock that drifted from the core to the core’s time, and leaves one a second off alone', async () => {
    const core = installCore();
    const { result } = await mount();
    await act(() => result.current.startSession());
    await advance(9000);
    expect(result.current.elapsedSeconds).toBe(9);
    // The core has recorded 40 s by the 10 s poll.
    core.active = { ...core.active, elapsed_seconds: 39 };
    await advance(1000);
    expect(result.current.elapsedSeconds).toBe(40);
    // By the next poll the page shows 45 s and the core says 44 s.
    core.active = { ...core.active, elapsed_seconds: 39 };
    await advance(5000);
    expect(result.current.elapsedSeconds).toBe(45);
  });

  it('stays idle when the core has no running session or cannot say', async () => {
    installCore();
    fakeCore.install({ get_active_recording_state: () => { throw new Error('Command not implemented yet: get_active_recording_state'); } });
    const { result } = await mount();
    expect(result.current).toMatchObject({ sessionId: null, recordingState: 'idle', error: null });
  });
});

describe('failed operations', () => {
  it('keeps the running session when a start is refused, with the core’s text', async () => {
    const core = installCore();
    const { result } = await mount();
    await act(() => result.current.startSession('Weekly'));
    core.rows = [row(1, 1)];
    await advance(500);
    fakeCore.install({ start_session: () => { throw new Error('Session start already in progress'); } });
    await act(() => result.current.startSession());
    expect(result.current).toMatchObject({
      sessionId: 's1', recordingState: 'recording', error: 'Session start already in progress', segments: [],
    });
  });

  it('keeps recording when the stop is refused, and rethrows a failed continue', async () => {
    installCore();
    const { result } = await mount();
    await act(() => result.current.startSession());
    fakeCore.install({
      stop_session: () => { throw new Error('Failed to end session: disk full'); },
      start_existing_session: () => { throw new Error('Session is already ended; continue it instead'); },
    });
    let stopped: boolean | undefined;
    await act(async () => { stopped = await result.current.stopSession(); });
    expect(stopped).toBe(false);
    expect(result.current).toMatchObject({ recordingState: 'recording', error: 'Failed to end session: disk full' });
    await act(() => expect(result.current.startExistingSession('old')).rejects.toThrow('Session is already ended; continue it instead'));
    expect(result.current.error).toBe('Session is already ended; continue it instead');
  });
});
