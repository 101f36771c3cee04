// What the meeting detail view reads off a meeting: its duration line and its meeting document.
import type { MeetingNote, SessionInfo } from '../../ipc-types';
import { noteTags } from '../recording/notesModel';
import { MINUTE_MS, timeOrNow } from './timeText';

export function detailDuration(session: SessionInfo, now: number): string {
  if (!session.ended_at) return 'In progress';
  const ms = Math.max(0, timeOrNow(session.ended_at, now) - timeOrNow(session.started_at, now));
  const minutes = Math.floor(ms / MINUTE_MS);
  // Whole minutes would call a meeting of under one minute "0m", as if nothing was recorded.
  if (minutes === 0 && ms >= 1000) return `${Math.floor(ms / 1000)}s`;
  return minutes >= 60 ? `${Math.floor(minutes / 60)}h ${minutes % 60}m` : `${minutes}m`;
}

export function detailDate(session: SessionInfo, now: number): string {
  return new Date(timeOrNow(session.started_at, now)).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

// The first note tagged "meeting-document" is the document; the others are the notes shown.
export function splitDocument(notes: MeetingNote[]): { document: MeetingNote | null; shown: MeetingNote[] } {
  const document = notes.find((n) => noteTags(n).includes('meeting-document')) ?? null;
  return { document, shown: document ? notes.filter((n) => n !== document) : notes };
}
