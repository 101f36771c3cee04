import { act, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RecordingState, TranscriptSegment } from '../ipc-types';
import { fakeCore } from '../testing/fakeCore';
import { LiveMeetingView, type LiveMeetingViewProps } from '../views/recording/LiveMeetingView';
import { paceDue, useMeetingWork, type MeetingWorkInputs } from './useMeetingWork';

vi.mock('../ipc', async () => (await import('../testing/fakeCore')).ipcModule);

const rows = (n: number): TranscriptSegment[] =>
  Array.from({ length: n }, (_, i) => ({
    id: i + 1, sequence_number: i + 1, speaker: 'You', text: `r${i}`, start_time_seconds: i, end_time_seconds: i + 1,
  }));

// A command that answers when the test says so.
function deferred<T = unknown>() {
  const waiting: ((v: T) => void)[] = [];
  return {
    handler: () => new Promise<T>((resolve) => waiting.push(resolve)),
    answer: (v: T) => waiting.shift()?.(v),
    get pending() {
      return waiting.length;
    },
  };
}

function work(initial: Partial<MeetingWorkInputs> = {}) {
  let props: MeetingWorkInputs = { sessionId: 's1', recordingState: 'recording', segments: [], provisional: null, ...initial };
  const hook = renderHook((p: MeetingWorkInputs) => useMeetingWork(p), { initialProps: props });
  return {
    ...hook,
    set(next: Partial<MeetingWorkInputs>) {
      props = { ...props, ...next };
      hook.rerender(props);
    },
  };
}

// A wall clock well past the epoch: nothing has been sent "before" it.
const kStart = Date.UTC(2025, 0, 2, 9, 0, 0);
const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

beforeEach(() => {
  fakeCore.reset();
  vi.useFakeTimers();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  fakeCore.install({
    meeting_tick: () => ({ processed: false, reason: 'too_few_segments' }),
    focused_diarization: () => null,
    run_notes_ingest_for_meeting: () => null,
    run_background_correction: () => null,
    update_meeting_document: () => ({ updated: false, reason: 'llm_not_ready' }),
    reprocess_transcript: () => null,
  });
});
afterEach(() => vi.useRealTimers());

describe('pacing', () => {
  it.each([
    { name: 'due', now: 30_001, p: {}, due: true },
    { name: 'spacing not passed', now: 30_000, p: {}, due: false },
    { name: 'too few rows', now: 60_000, p: { rows: 3 }, due: false },
    { name: 'in flight', now: 60_000, p: { inFlight: true }, due: false },
    { name: 'idle', now: 60_000, p: { active: false }, due: false },
  ])('$name', ({ now, p, due }) => {
    const base = { active: true, rows: 4, minRows: 4, inFlight: false, lastStartMs: 0, spacingMs: 30_000 };
    expect(paceDue(now, { ...base, ...p })).toBe(due);
  });
});

describe('notes tick and speaker check', () => {
  it('sends the first tick with the fourth row and cursor 0', async () => {
    vi.setSystemTime(kStart);
    const w = work({ segments: rows(3) });
    await flush();
    expect(fakeCore.calls('meeting_tick')).toEqual([]);
    w.set({ segments: rows(4) });
    await flush();
    expect(fakeCore.calls('meeting_tick')).toEqual([{ sessionId: 's1', lastProcessedSeq: 0 }]);
    expect(fakeCore.calls('focused_diarization')).toEqual([]);
    w.set({ segments: rows(5) });
    await flush();
    expect(fakeCore.calls('focused_diarization')).toEqual([{ sessionId: 's1' }]);
  });

  it('spaces ticks 30 s and checks 120 s from their starts, also behind 40 s answers', async () => {
    vi.setSystemTime(kStart);
    const later = (ms: number, value: unknown) => new Promise((resolve) => setTimeout(() => resolve(value), ms));
    let n = 0;
    // Every other tick answers after 40 s; every check does.
    fakeCore.install({
      meeting_tick: () => later(n++ % 2 === 0 ? 0 : 40_000, { processed: true, last_seq: 1 }),
      focused_diarization: () => later(40_000, null),
    });
    const sentAt = (command: string) => fakeCore.invoke.mock.calls.flatMap(([name], i) =>
      name === command ? [fakeCore.invoke.mock.invocationCallOrder[i]] : []);
    const w = work({ segments: rows(5) });
    const at = new Map<number, number>();
    for (let count = 6; count < 6 + 2 * 300; count++) {
      w.set({ segments: rows(count) });
      await flush();
      for (const order of [...sentAt('meeting_tick'), ...sentAt('focused_diarization')]) if (!at.has(order)) at.set(order, Date.now());
      await act(() => vi.advanceTimersByTimeAsync(500));
    }
    const gaps = (command: string) => {
      const times = sentAt(command).map((o) => at.get(o) ?? 0);
      return times.slice(1).map((t, i) => t - times[i]);
    };
    const tickGaps = gaps('meeting_tick');
    expect(tickGaps.length).toBeGreaterThanOrEqual(6);
    // After a quick answer the next tick waits out the 30 s; after a 40 s one it goes at once.
    tickGaps.forEach((gap, i) => expect(gap).toBe(i % 2 === 0 ? 30_500 : 40_000));
    const checkGaps = gaps('focused_diarization');
    expect(checkGaps.length).toBeGreaterThanOrEqual(1);
    checkGaps.forEach((gap) => expect(gap).toBe(120_500));
  });

  it('keeps the cursor for answers without last_seq or with 0', async () => {
    vi.setSystemTime(kStart);
    const answers = [{ processed: true, last_seq: 12 }, { processed: false, reason: 'deferred_to_user' }, { processed: true, last_seq: 0 }, { processed: true }];
    fakeCore.install({ meeting_tick: () => answers.shift() });
    const w = work({ segments: rows(4) });
    for (let n = 5; n <= 7; n++) {
      await flush();
      vi.setSystemTime(Date.now() + 31_000);
      w.set({ segments: rows(n) });
    }
    await flush();
    expect(fakeCore.calls('meeting_tick').map((a) => a.lastProcessedSeq)).toEqual([0, 12, 12, 12]);
    expect(fakeCore.calls('run_notes_ingest_for_meeting')).toHaveLength(4);
  });

  it('logs a failed tick and ticks again once spaced', async () => {
    vi.setSystemTime(kStart);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    fakeCore.install({ meeting_tick: () => { throw new Error('LLM call failed: busy'); } });
    const w = work({ segments: rows(4) });
    await flush();
    expect(error).toHaveBeenCalledWith('[meeting-tick] failed:', expect.objectContaining({ message: 'LLM call failed: busy' }));
    vi.setSystemTime(kStart + 31_000);
    w.set({ segments: rows(5) });
    await flush();
    expect(fakeCore.calls('meeting_tick')).toHaveLength(2);
  });
});

describe('end of recording', () => {
  it('sends the end calls once when a paused meeting stops, never on pause or resume', async () => {
    const w = work({ segments: rows(2) });
    for (const state of ['paused', 'recording', 'paused'] as RecordingState[]) {
      w.set({ recordingState: state });
      await flush();
    }
    expect(fakeCore.calls('update_meeting_document')).toEqual([]);
    w.set({ recordingState: 'idle' });
    await flush();
    w.set({ segments: rows(3) });
    await flush();
    expect(fakeCore.calls('update_meeting_document')).toEqual([{ sessionId: 's1' }]);
    expect(fakeCore.calls('reprocess_transcript')).toEqual([{ sessionId: 's1' }]);
  });

  it('starts a second meeting with cursor 0 and without the first one’s document', async () => {
    vi.setSystemTime(kStart);
    fakeCore.install({
      meeting_tick: () => ({ processed: true, last_seq: 40 }),
      update_meeting_document: () => ({ updated: true, document: '# Weekly\n- shipped' }),
    });
    const w = work({ segments: rows(4) });
    await flush();
    w.set({ recordingState: 'idle' });
    await flush();
    expect(w.result.current.meetingDocument).toBe('# Weekly\n- shipped');

    vi.setSystemTime(kStart + 100_000);
    w.set({ sessionId: 's2', recordingState: 'recording', segments: rows(4).map((r) => ({ ...r, id: (r.id ?? 0) + 10 })) });
    await flush();
    expect(w.result.current.meetingDocument).toBe('');
    expect(fakeCore.calls('meeting_tick').at(-1)).toEqual({ sessionId: 's2', lastProcessedSeq: 0 });
  });

  it('does nothing when mounted on an idle session', async () => {
    work({ recordingState: 'idle', segments: rows(9) });
    await flush();
    expect(fakeCore.invoke).not.toHaveBeenCalled();
  });
});

describe('background correction', () => {
  const props = (p: Partial<LiveMeetingViewProps>): LiveMeetingViewProps => ({
    recordingState: 'recording', elapsedSeconds: 0, sessionId: 's1', segments: [], provisional: null, error: null,
    models: [], activeModel: null, onSwitchModel: () => {}, micMuted: false, onToggleMicMute: () => {}, onStart: () => {},
    onStop: () => {}, onPause: () => {}, onResume: () => {}, notes: [], priorNotes: [], onAddNote: () => {},
    onDeleteNote: () => {}, sidePanelOpen: true, onToggleSidePanel: () => {}, devices: [], selectedDeviceId: '',
    onSelectDevice: () => {}, connectionStatus: 'connected', ...p,
  });
  const strip = () => screen.queryByText('Improving transcript accuracy...');

  it('runs every 60 s, one at a time, showing the strip only while one runs on an active meeting', async () => {
    const correction = deferred();
    fakeCore.install({ run_background_correction: correction.handler });
    const view = render(<LiveMeetingView {...props({})} />);
    await act(() => vi.advanceTimersByTimeAsync(59_999));
    expect(strip()).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(strip()).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(fakeCore.calls('run_background_correction')).toHaveLength(1);
    await act(async () => correction.answer(null));
    expect(strip()).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(fakeCore.calls('run_background_correction')).toHaveLength(2);

    view.rerender(<LiveMeetingView {...props({ recordingState: 'idle' })} />);
    expect(strip()).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(120_000));
    expect(fakeCore.calls('run_background_correction')).toHaveLength(2);
  });
});
