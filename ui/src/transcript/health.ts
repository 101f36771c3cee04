// What the page tells the user about how the transcript is being made, decided from the core's
// events: while recording, whether live captions are behind or skipped ahead ("transcript:lag",
// sent while the committed text trails live audio by 12 s or more); after the recording, how far
// the whole recording's decode has come ("transcript:full_decode_progress") until the final
// labels arrive ("transcript:relabeled") or the re-pass is reported stuck or failed
// ("transcript:diarization_incomplete"). Pure: the hook in hooks/useTranscriptHealth.ts keeps
// the state, these functions read it at a given time.

// The core skips the live decode ahead once 30 s are undecoded; a lag that high means it did.
export const LAG_SKIPS_AT_S = 30;
// The core repeats the lag event on every turn while behind; when they stop, it has caught up.
export const LAG_QUIET_MS = 10_000;

export interface LagState {
  lastLagS: number | null;
  lastLagAtMs: number;
  // Sticky for the recording: some live captions were skipped.
  skipped: boolean;
}

export const noLag: LagState = { lastLagS: null, lastLagAtMs: 0, skipped: false };

export function withLag(state: LagState, lagS: number, nowMs: number): LagState {
  return { lastLagS: lagS, lastLagAtMs: nowMs, skipped: state.skipped || lagS >= LAG_SKIPS_AT_S };
}

export function lagNotice(state: LagState, nowMs: number): string | null {
  const behind = state.lastLagS !== null && nowMs - state.lastLagAtMs < LAG_QUIET_MS;
  if (state.skipped) {
    return behind
      ? `Live captions are ${Math.round(state.lastLagS ?? 0)} s behind and some were skipped: this computer transcribes slower than people speak. The full transcript is made after the meeting.`
      : 'Some live captions were skipped: this computer transcribed slower than people spoke. The full transcript is made after the meeting.';
  }
  if (behind)
    return `Live captions are ${Math.round(state.lastLagS ?? 0)} s behind: this computer transcribes slower than people speak. The full transcript is made after the meeting.`;
  return null;
}

export type FinalState =
  | { kind: 'none' }
  | { kind: 'decoding'; decodedS: number; audioS: number; remainingS: number | null }
  | { kind: 'labeling' }
  | { kind: 'done' }
  | { kind: 'incomplete'; reason: string };

// An estimate as a person words one: rounded, never to the second.
export function estimateText(seconds: number): string {
  if (seconds < 60) return 'under a minute';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `about ${minutes} min`;
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m === 0 ? `about ${h} h` : `about ${h} h ${m} min`;
}

export function finalNotice(state: FinalState): string | null {
  switch (state.kind) {
    case 'none':
    case 'done':
      return null;
    case 'decoding': {
      const percent = state.audioS > 0 ? Math.floor((100 * state.decodedS) / state.audioS) : 0;
      const left = state.remainingS === null ? '' : ` — ${estimateText(state.remainingS)} left`;
      return `Making the full transcript: ${percent}% of the recording decoded${left}.`;
    }
    case 'labeling':
      return 'Making the full transcript: the recording is decoded; assigning speakers.';
    case 'incomplete':
      return state.reason === 'final_repass_failed' || state.reason === 'final_repass_worker_disconnected'
        ? 'The full transcript could not be finished; the live transcript is kept.'
        : 'The full transcript is taking longer than expected; the live transcript is kept until it is done.';
  }
}

// The final state after one of the re-pass's events; progress after an "incomplete" report
// means the work goes on after all.
export function nextFinal(state: FinalState, event: string, payload: Record<string, unknown>): FinalState {
  if (event === 'transcript:relabeled') return { kind: 'done' };
  if (event === 'transcript:diarization_incomplete') {
    if (state.kind === 'done') return state;
    return { kind: 'incomplete', reason: typeof payload.reason === 'string' ? payload.reason : '' };
  }
  if (event === 'transcript:full_decode_progress') {
    if (state.kind === 'done') return state;
    const decodedS = Number(payload.decoded_seconds ?? 0);
    const audioS = Number(payload.audio_seconds ?? 0);
    if (audioS > 0 && decodedS >= audioS) return { kind: 'labeling' };
    const remaining = payload.remaining_seconds;
    return { kind: 'decoding', decodedS, audioS, remainingS: typeof remaining === 'number' ? remaining : null };
  }
  return state;
}
