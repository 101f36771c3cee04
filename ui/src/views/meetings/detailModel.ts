// What the meeting detail view reads off a meeting: its duration line and its meeting document.
import type { MeetingNote, SessionInfo } from '../../ipc-types';
import { noteTags } from '../recording/notesModel';
import { sessionLength, timeOrNow } from './timeText';

export function detailDuration(session: SessionInfo, now: number): string {
  return sessionLength(session, now) ?? 'In progress';
}

export function detailDate(session: SessionInfo, now: number): string {
  return new Date(timeOrNow(session.started_at, now)).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

// The first note tagged "meeting-document" is the document; the others are the notes shown.
export function splitDocument(notes: MeetingNote[]): { document: MeetingNote | null; shown: MeetingNote[] } {
  const document = notes.find((n) => noteTags(n).includes('meeting-document')) ?? null;
  return { document, shown: document ? notes.filter((n) => n !== document) : notes };
}
