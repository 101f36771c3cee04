// What the page tells the user about how the transcript is being made, decided from the core's
// events: while recording, whether live captions are behind or skipped ahead ("transcript:lag",
// sent about once a second per lane, system audio or microphone, while 12 s or more of the
// lane's audio wait for its live decode, and once more when it is back under 12 s; with whether
// the lane skipped some); after the recording, how far the whole
// recording's decode has come ("transcript:full_decode_progress") until the final labels arrive
// ("transcript:relabeled") or the re-pass is reported stuck or failed
// ("transcript:diarization_incomplete"). The progress names the re-pass's stage (waiting behind
// another meeting's, getting the recording ready, the whole recording, then its slices decoded
// again, then the microphone's stretches the live captions missed, then the speakers), and the
// page holds a stage until the core names the next. A page that opens a meeting later asks the
// core where its transcript is (get_final_transcript_state). Pure: the hook in
// hooks/useTranscriptHealth.ts keeps the state, these functions read it.
import type { FinalTranscriptState } from '../ipc-types';

// The core reports the lag from 12 s on.
export const LAG_SHOWN_AT_S = 12;
// The core skips the live decode ahead once 30 s are undecoded; without its word on it, a lag
// that high means it did.
export const LAG_SKIPS_AT_S = 30;

// The last lag the core sent for each lane: behind from a lag of 12 s on any lane until the
// core sends one under it for that lane. A lane that gets no decode for minutes is reported all
// the while, so no length of quiet between events means caught up.
export interface LagState {
  lanes: Readonly<Record<string, number>>;
  // Sticky for the recording: some live captions were skipped.
  skipped: boolean;
}

export const noLag: LagState = { lanes: {}, skipped: false };

export function withLag(state: LagState, lagS: number, source = 'system', skipped?: boolean): LagState {
  return {
    lanes: { ...state.lanes, [source]: lagS },
    skipped: state.skipped || (skipped ?? lagS >= LAG_SKIPS_AT_S),
  };
}

// The lane furthest behind.
export function worstLag(state: LagState): number | null {
  const lags = Object.values(state.lanes);
  return lags.length === 0 ? null : Math.max(...lags);
}

export function isBehind(state: LagState): boolean {
  const worst = worstLag(state);
  return worst !== null && worst >= LAG_SHOWN_AT_S;
}

export function lagNotice(state: LagState): string | null {
  const behind = isBehind(state);
  const seconds = Math.round(worstLag(state) ?? 0);
  if (state.skipped) {
    return behind
      ? `Live captions are ${seconds} s behind and some were skipped: this computer transcribes slower than people speak. The full transcript is made after the meeting.`
      : 'Some live captions were skipped: this computer transcribed slower than people spoke. The full transcript is made after the meeting.';
  }
  if (behind)
    return `Live captions are ${seconds} s behind: this computer transcribes slower than people speak. The full transcript is made after the meeting.`;
  return null;
}

export type FinalState =
  | { kind: 'none' }
  | { kind: 'queued' }
  | { kind: 'preparing' }
  | { kind: 'decoding'; decodedS: number; audioS: number; remainingS: number | null }
  | { kind: 'slices'; remainingS: number | null }
  | { kind: 'microphone'; remainingS: number | null }
  | { kind: 'labeling' }
  | { kind: 'done' }
  | { kind: 'incomplete'; reason: string }
  // Due at the next start; cut short too often to be retried by itself; decoded, its speakers
  // waiting for a speaker model.
  | { kind: 'owed' }
  | { kind: 'stopped' }
  | { kind: 'labels_waiting' };

// What a stored meeting lost to a disk that was full or read-only while it recorded.
export function unsavedNotice(seconds: number | null | undefined): string | null {
  if (typeof seconds !== 'number' || !(seconds > 0)) return null;
  const shown = seconds < 1 ? 'Under a second' : seconds < 90 ? `${Math.round(seconds)} s` : `${Math.round(seconds / 60)} min`;
  return `${shown} of this meeting's recording could not be saved (the disk was full or read-only); the transcript has silence there.`;
}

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
    case 'queued':
      return "Making the full transcript: it starts once another meeting's is done.";
    case 'preparing':
      return 'Making the full transcript: getting the recording ready.';
    case 'owed':
      return 'The full transcript is not finished yet; it is finished the next time Qel starts.';
    case 'stopped':
      return 'Making the full transcript was cut short three times, so Qel does not start it again by itself; the live transcript is kept.';
    case 'labels_waiting':
      return 'The full transcript is finished; its speakers are named once a speaker model is installed.';
    case 'decoding': {
      const percent = state.audioS > 0 ? Math.floor((100 * state.decodedS) / state.audioS) : 0;
      const left = state.remainingS === null ? '' : ` — ${estimateText(state.remainingS)} left`;
      return `Making the full transcript: ${percent}% of the recording decoded${left}.`;
    }
    case 'slices': {
      const left = state.remainingS === null ? '' : ` — ${estimateText(state.remainingS)} left`;
      return `Making the full transcript: the recording is decoded; going over its end and its pauses again${left}.`;
    }
    case 'microphone': {
      const left = state.remainingS === null ? '' : ` — ${estimateText(state.remainingS)} left`;
      return `Making the full transcript: the recording is decoded; going over what your microphone heard that the live captions missed${left}.`;
    }
    case 'labeling':
      return 'Making the full transcript: the recording is decoded; assigning speakers.';
    case 'incomplete':
      if (state.reason === 'final_repass_interrupted')
        return 'The full transcript will be finished the next time Qel starts; the live transcript is kept until then.';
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
    const remaining = payload.remaining_seconds;
    const remainingS = typeof remaining === 'number' ? remaining : null;
    if (payload.stage === 'queued') return { kind: 'queued' };
    if (payload.stage === 'preparing') return { kind: 'preparing' };
    if (payload.stage === 'labeling') return { kind: 'labeling' };
    if (payload.stage === 'slices') return { kind: 'slices', remainingS };
    if (payload.stage === 'microphone') return { kind: 'microphone', remainingS };
    const decodedS = Number(payload.decoded_seconds ?? 0);
    const audioS = Number(payload.audio_seconds ?? 0);
    return { kind: 'decoding', decodedS, audioS, remainingS };
  }
  return state;
}

// What a window that ends the program says before it goes: a full transcript still being made
// (or waiting its turn) is finished at the next start, as after any quit. Held long enough to read.
export const QUIT_NOTICE_MS = 4000;
export function quitNotice(answer: FinalTranscriptState | null): string | null {
  if (answer?.state !== 'running' && answer?.state !== 'waiting') return null;
  return `Qel is closing. ${finalNotice({ kind: 'incomplete', reason: 'final_repass_interrupted' })}`;
}

// The core's answer on a meeting's transcript after the meeting, as the state the page words.
export function finalFromCore(answer: FinalTranscriptState | null): FinalState {
  switch (answer?.state) {
    case 'waiting':
      return { kind: 'queued' };
    case 'running':
      if (answer.stage === null) return { kind: 'preparing' };
      return nextFinal({ kind: 'none' }, 'transcript:full_decode_progress', {
        stage: answer.stage,
        decoded_seconds: answer.decoded_seconds,
        audio_seconds: answer.audio_seconds,
        remaining_seconds: answer.remaining_seconds,
      });
    case 'owed':
      return { kind: 'owed' };
    case 'stopped':
      return { kind: 'stopped' };
    case 'failed':
      return { kind: 'incomplete', reason: 'final_repass_failed' };
    case 'labels_waiting':
      return { kind: 'labels_waiting' };
    case 'done':
      return { kind: 'done' };
    default:
      return { kind: 'none' };
  }
}
