// The language-model work over a running meeting, paced by the live meeting view: the core
// has no timer of its own for it. The notes tick and the speaker-change check are looked at
// whenever the rows change (never on a timer), the background correction runs on a 60 s timer,
// and the end of a recording asks for the meeting document and the after-meeting pass.
// Each kind has one call in flight at most; every failure is logged or dropped, never shown.
import { useEffect, useRef, useState } from 'react';
import { invoke } from '../ipc';
import type { RecordingState, TranscriptSegment } from '../ipc-types';
import { logFailed } from '../logFailed';

// Spacing counted from the previous call's start, so a slow answer does not bunch calls up.
export const TICK_SPACING_MS = 30_000;
export const CHECK_SPACING_MS = 120_000;
export const CORRECTION_PERIOD_MS = 60_000;
// A tick over fewer rows has nothing to note; the speaker check needs a few turns to compare.
export const TICK_MIN_ROWS = 4;
export const CHECK_MIN_ROWS = 5;

export interface PaceInputs {
  active: boolean;
  rows: number;
  minRows: number;
  inFlight: boolean;
  lastStartMs: number;
  spacingMs: number;
}

export function paceDue(now: number, p: PaceInputs): boolean {
  return p.active && p.rows >= p.minRows && !p.inFlight && now - p.lastStartMs > p.spacingMs;
}

export function isActive(state: RecordingState): boolean {
  return state === 'recording' || state === 'paused';
}

export interface MeetingWorkInputs {
  sessionId: string | null;
  recordingState: RecordingState;
  segments: TranscriptSegment[];
  provisional: unknown;
}

export interface MeetingWork {
  // A background correction is in flight while the meeting is active.
  correcting: boolean;
  // The meeting document returned when the recording ended ("" until then).
  meetingDocument: string;
}

export function useMeetingWork({ sessionId, recordingState, segments, provisional }: MeetingWorkInputs): MeetingWork {
  const active = isActive(recordingState);
  const [correcting, setCorrecting] = useState(false);
  const [meetingDocument, setMeetingDocument] = useState('');
  const cursor = useRef(0);
  const sessionRef = useRef(sessionId);
  const tick = useRef({ lastStart: 0, inFlight: false });
  const check = useRef({ lastStart: 0, inFlight: false });
  const wasActive = useRef(active);

  // The cursor and the document belong to the session. Declared first: it runs before the
  // checks below in the same commit.
  useEffect(() => {
    sessionRef.current = sessionId;
    cursor.current = 0;
    setMeetingDocument('');
  }, [sessionId]);

  useEffect(() => {
    if (sessionId === null) return;
    const now = Date.now();
    const rows = segments.length;
    if (paceDue(now, { active, rows, minRows: TICK_MIN_ROWS, ...flags(tick.current), spacingMs: TICK_SPACING_MS })) {
      tick.current = { lastStart: now, inFlight: true };
      invoke('meeting_tick', { sessionId, lastProcessedSeq: cursor.current })
        .then((answer) => {
          if (sessionRef.current === sessionId && answer?.last_seq) cursor.current = answer.last_seq;
          if (answer?.processed) {
            console.log(`[meeting-tick] Done: corrections=${answer.corrections}, coaching=${answer.has_coaching}`);
          }
          invoke('run_notes_ingest_for_meeting', { sessionId }).catch(logFailed('run_notes_ingest_for_meeting'));
        })
        .catch((err) => console.error('[meeting-tick] failed:', err))
        .finally(() => {
          tick.current.inFlight = false;
        });
    }
    if (paceDue(now, { active, rows, minRows: CHECK_MIN_ROWS, ...flags(check.current), spacingMs: CHECK_SPACING_MS })) {
      check.current = { lastStart: now, inFlight: true };
      invoke('focused_diarization', { sessionId })
        .catch((err) => console.error('[diarization] failed:', err))
        .finally(() => {
          check.current.inFlight = false;
        });
    }
  }, [sessionId, active, segments]);

  useEffect(() => {
    if (sessionId === null || !active) return;
    let inFlight = false;
    const timer = window.setInterval(() => {
      if (inFlight) return;
      inFlight = true;
      setCorrecting(true);
      invoke('run_background_correction', { sessionId })
        .catch(logFailed('run_background_correction'))
        .finally(() => {
          inFlight = false;
          setCorrecting(false);
        });
    }, CORRECTION_PERIOD_MS);
    return () => window.clearInterval(timer);
  }, [sessionId, active]);

  // A pause is not an end: paused counts as active.
  useEffect(() => {
    if (wasActive.current && !active && sessionId !== null) {
      invoke('update_meeting_document', { sessionId })
        .then((answer) => {
          if (sessionRef.current === sessionId && answer?.updated && answer.document) setMeetingDocument(answer.document);
        })
        .catch(logFailed('update_meeting_document'));
      invoke('reprocess_transcript', { sessionId }).catch(logFailed('reprocess_transcript'));
    }
    wasActive.current = active;
  }, [sessionId, active, segments, provisional]);

  return { correcting: correcting && active, meetingDocument };
}

function flags(pace: { lastStart: number; inFlight: boolean }) {
  return { lastStartMs: pace.lastStart, inFlight: pace.inFlight };
}
