import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../testing/fakeCore';
import { finalTranscript } from '../testing/meetings';
import { useTranscriptHealth } from './useTranscriptHealth';

vi.mock('../ipc', async () => (await import('../testing/fakeCore')).ipcModule);

beforeEach(() => {
  fakeCore.reset();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe('useTranscriptHealth', () => {
  it('hears only its session, and holds the lag notice until the core says the lane is back', async () => {
    const { result } = renderHook(() => useTranscriptHealth('s1'));
    act(() => fakeCore.push('transcript:lag', { session_id: 's2', source: 'system', lag_seconds: 20 }));
    expect(result.current.lag).toBeNull();
    act(() => fakeCore.push('transcript:lag', { session_id: 's1', source: 'system', lag_seconds: 20 }));
    expect(result.current.lag).toMatch(/^Live captions are 20 s behind/);
    // A slow machine's next report comes a decode later.
    await act(() => vi.advanceTimersByTimeAsync(40_000));
    expect(result.current.lag).toMatch(/^Live captions are 20 s behind/);
    act(() => fakeCore.push('transcript:lag', { session_id: 's1', source: 'system', lag_seconds: 31 }));
    expect(result.current.lag).toMatch(/^Live captions are 31 s behind and some were skipped/);
    // Back under 12 s, even within the second: the word is never dropped.
    act(() => fakeCore.push('transcript:lag', { session_id: 's1', source: 'system', lag_seconds: 3 }));
    expect(result.current.lag).toMatch(/^Some live captions were skipped/);
    await act(() => vi.advanceTimersByTimeAsync(40_000));
    expect(result.current.lag).toMatch(/^Some live captions were skipped/);
  });

  it('keeps each lane apart: a lane back under 12 s leaves another that waits', () => {
    const { result } = renderHook(() => useTranscriptHealth('s1'));
    act(() => fakeCore.push('transcript:lag', { session_id: 's1', source: 'system', lag_seconds: 25, skipped: false }));
    act(() => fakeCore.push('transcript:lag', { session_id: 's1', source: 'microphone', lag_seconds: 13, skipped: false }));
    act(() => fakeCore.push('transcript:lag', { session_id: 's1', source: 'microphone', lag_seconds: 1, skipped: false }));
    expect(result.current.lag).toMatch(/^Live captions are 25 s behind: /);
    act(() => fakeCore.push('transcript:lag', { session_id: 's1', source: 'system', lag_seconds: 2, skipped: false }));
    expect(result.current.lag).toBeNull();
  });

  it('follows the after-meeting decode to its labels, and starts afresh for another session', () => {
    const { result, rerender } = renderHook(({ id }) => useTranscriptHealth(id), { initialProps: { id: 's1' as string | null } });
    act(() =>
      fakeCore.push('transcript:full_decode_progress', {
        session_id: 's1',
        stage: 'whole',
        decoded_seconds: 150,
        audio_seconds: 600,
        remaining_seconds: 1200,
      }),
    );
    expect(result.current.final).toBe('Making the full transcript: 25% of the recording decoded — about 20 min left.');
    act(() => fakeCore.push('transcript:relabeled', { session_id: 's2', tier: 'final' }));
    expect(result.current.final).not.toBeNull();
    act(() => fakeCore.push('transcript:relabeled', { session_id: 's1', tier: 'final' }));
    expect(result.current.final).toBeNull();

    act(() => fakeCore.push('transcript:diarization_incomplete', { session_id: 's1', reason: 'final_repass_failed' }));
    rerender({ id: 's3' });
    expect(result.current.final).toBeNull();
  });

  it('asks the core where a stored meeting is, lets the user start it, and follows it from there', async () => {
    let asked = 0;
    fakeCore.install({
      get_final_transcript_state: () => (++asked === 1 ? finalTranscript('stopped', { can_start: true }) : finalTranscript('running')),
      start_final_transcript: () => finalTranscript('waiting', { ahead: 1 }),
    });
    const { result } = renderHook(() => useTranscriptHealth('s1'));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(result.current.final).toMatch(/^Making the full transcript was cut short three times/);
    expect(result.current.canStart).toBe(true);
    await act(() => result.current.start());
    expect(fakeCore.calls('start_final_transcript')).toEqual([{ sessionId: 's1' }]);
    expect(result.current.final).toBe("Making the full transcript: it starts once another meeting's is done.");
    expect(result.current.canStart).toBe(false);
    act(() =>
      fakeCore.push('transcript:full_decode_progress', {
        session_id: 's1',
        stage: 'preparing',
        decoded_seconds: 0,
        audio_seconds: 0,
        remaining_seconds: null,
      }),
    );
    expect(result.current.final).toBe('Making the full transcript: getting the recording ready.');
  });

  it('keeps what an event said over an older answer of the core, and says a quit leaves it to the next start', async () => {
    let answer: (v: unknown) => void = () => undefined;
    fakeCore.install({ get_final_transcript_state: () => new Promise((resolve) => (answer = resolve)) });
    const { result } = renderHook(() => useTranscriptHealth('s1'));
    act(() => fakeCore.push('transcript:diarization_incomplete', { session_id: 's1', reason: 'final_repass_interrupted' }));
    await act(async () => answer(finalTranscript('none')));
    expect(result.current.final).toBe(
      'The full transcript will be finished the next time Qel starts; the live transcript is kept until then.',
    );
  });
});
