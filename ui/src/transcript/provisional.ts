// The not-yet-committed line of a session, read from a "transcript:provisional" payload. The
// payload comes from the core but is read defensively: a line is only ever shown, never stored.

export interface ProvisionalLine {
  session_id?: string;
  text: string;
  source: 'microphone' | 'system' | 'unknown';
  cluster_id?: number;
  speaker: string;
  start_time_seconds: number;
  end_time_seconds: number;
  ts_end: number;
}

// Without a start the line is taken to cover the last four seconds before its end.
const kAssumedLineSeconds = 4;

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// Null when the payload has no text to show.
export function provisionalFrom(payload: unknown): ProvisionalLine | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.text !== 'string' || p.text.trim() === '') return null;
  const source = p.source === 'microphone' || p.source === 'system' ? p.source : 'unknown';
  const cluster = finite(p.cluster_id)
    ? Math.trunc(p.cluster_id)
    : source === 'microphone'
      ? 0
      : source === 'system'
        ? 1
        : undefined;
  const named = typeof p.speaker === 'string' ? p.speaker.trim() : '';
  const speaker = named !== '' ? named : cluster === 0 ? 'You' : source === 'system' ? 'Others' : 'Speaker';
  const end = finite(p.ts_end) ? p.ts_end : finite(p.end_time_seconds) ? p.end_time_seconds : 0;
  const start = finite(p.start_time_seconds)
    ? p.start_time_seconds
    : end > 0
      ? Math.max(0, end - kAssumedLineSeconds)
      : 0;
  return {
    ...(typeof p.session_id === 'string' ? { session_id: p.session_id } : {}),
    text: p.text,
    source,
    ...(cluster === undefined ? {} : { cluster_id: cluster }),
    speaker,
    start_time_seconds: start,
    end_time_seconds: end,
    ts_end: end,
  };
}
