// Records and times for the meetings views' tests. Times are local to the zone the test file
// fixes; the core's texts are written the way the core writes them (UTC, "YYYY-MM-DD HH:MM:SS").
import type { FinalTranscriptState, MeetingPrepSummary, SessionInfo } from '../ipc-types';

// Wednesday 17 June 2026 at the given local hour and minute, `dayShift` days away.
export function at(hour: number, minute = 0, dayShift = 0, second = 0): number {
  return new Date(2026, 5, 17 + dayShift, hour, minute, second).getTime();
}

export function coreUtc(ms: number): string {
  return new Date(ms).toISOString().replace('T', ' ').slice(0, 19);
}

export function session(id: string, startMs: number, endMs: number | null, over: Partial<SessionInfo> = {}): SessionInfo {
  return {
    id,
    title: `Meeting ${id}`,
    started_at: coreUtc(startMs),
    ended_at: endMs === null ? null : coreUtc(endMs),
    total_segments: 4,
    ...over,
  };
}

export function prep(id: string, over: Partial<MeetingPrepSummary> = {}): MeetingPrepSummary {
  return { id, title: `Prep ${id}`, status: 'prep', scheduled_start_at: '', calendar_name: '', created_at: coreUtc(at(8)), ...over };
}

// The core's answer on a meeting's transcript after the meeting: nothing running, nothing to start.
export function finalTranscript(state: FinalTranscriptState['state'], over: Partial<FinalTranscriptState> = {}): FinalTranscriptState {
  return {
    state,
    ahead: null,
    stage: null,
    decoded_seconds: null,
    audio_seconds: null,
    remaining_seconds: null,
    can_start: false,
    ...over,
  };
}
