// The archive tab's rows, day groups and summary line, from the sessions and preps the core gave.
import type { MeetingPrepSummary, SessionInfo } from '../../ipc-types';
import { counted, meetingLength, meetingTitle } from '../../text';
import { DAY_MS, hhmm24, HOUR_MS, localMidnight, sessionLength, timeOf, timeOrNow } from './timeText';

// Attendees drawn as small faces: only a prep knows who is coming, so a recorded meeting has
// none rather than letters of its title posing as people.
export const MONOGRAM_FILLS = ['#a07ec8', '#7be3a8', '#e8b074', '#5fc0e0', '#d96a3c'];
export const FACES_SHOWN = 3;

export interface ArchiveStatus {
  label: string;
  colour: string;
}

export interface ArchiveRow {
  id: string;
  kind: 'prep' | 'session';
  title: string;
  time: string;
  tags: string[];
  status: ArchiveStatus | null;
  // The attendees shown (their names and initials) and how many more there are.
  attendees: { name: string; initials: string }[];
  extraCount: number;
  isUpcoming: boolean;
  startedAtMs: number;
}

export function attendeeNames(people: string | null | undefined): string[] {
  return (people ?? '').split(',').map((n) => n.trim()).filter((n) => n !== '');
}

export function initialsOf(name: string): string {
  const words = name.split(/\s+/).filter((w) => w !== '');
  const letters = words.length > 1 ? [words[0], words[words.length - 1]] : words;
  return letters.map((w) => [...w][0].toUpperCase()).join('');
}

// A planned meeting sits at the time it is planned for; one with no readable start at the time
// it was made.
export function prepRow(prep: MeetingPrepSummary, now: number): ArchiveRow {
  const at = timeOf(prep.scheduled_start_at) ?? timeOrNow(prep.created_at, now);
  const names = attendeeNames(prep.people);
  return {
    id: prep.id,
    kind: 'prep',
    title: meetingTitle(prep.title),
    time: hhmm24(at),
    tags: ['upcoming'],
    status: { label: 'prep ready', colour: 'var(--accent-text)' },
    attendees: names.slice(0, FACES_SHOWN).map((name) => ({ name, initials: initialsOf(name) })),
    extraCount: Math.max(0, names.length - FACES_SHOWN),
    isUpcoming: true,
    startedAtMs: at,
  };
}

export function sessionRow(session: SessionInfo, now: number): ArchiveRow {
  const start = timeOrNow(session.started_at, now);
  const end = session.ended_at ? timeOrNow(session.ended_at, now) : null;
  const tags = [end === null ? 'in progress' : 'closed'];
  const length = sessionLength(session, now);
  if (length !== null) tags.push(length);
  if (session.total_segments !== 0) tags.push(counted(session.total_segments, 'segment'));
  let status: ArchiveStatus | null = null;
  if (end === null) status = { label: '● live', colour: '#d96a3c' };
  else if (session.total_segments > 0) status = { label: 'ready', colour: 'var(--text-tertiary)' };
  return {
    id: session.id,
    kind: 'session',
    title: meetingTitle(session.title),
    time: hhmm24(start),
    tags,
    status,
    attendees: [],
    extraCount: 0,
    isUpcoming: false,
    startedAtMs: end ?? start,
  };
}

export function summaryLine(sessions: SessionInfo[], prepCount: number, now: number): string {
  const n = sessions.length + prepCount;
  if (n === 0) return 'No recordings yet.';
  let seconds = 0;
  for (const s of sessions) {
    if (!s.ended_at) continue;
    seconds += Math.max(0, (timeOrNow(s.ended_at, now) - timeOrNow(s.started_at, now)) / 1000);
  }
  return `${n} meeting${n === 1 ? '' : 's'} · ${meetingLength(seconds)} of conversation.`;
}

// Planned meetings can lie ahead: tomorrow and later days are named as such, never "Today".
export function groupLabel(ms: number, now: number): string {
  const today = localMidnight(now);
  const tomorrow = localMidnight(today + DAY_MS + HOUR_MS);
  if (ms >= localMidnight(tomorrow + DAY_MS + HOUR_MS))
    return new Date(ms).toLocaleDateString(undefined, { weekday: 'long', month: 'long', day: 'numeric' });
  if (ms >= tomorrow) return 'Tomorrow';
  if (ms >= today) return 'Today';
  if (ms >= today - DAY_MS) return 'Yesterday';
  if (ms >= today - 7 * DAY_MS) return new Date(ms).toLocaleDateString(undefined, { weekday: 'long' });
  return new Date(ms).toLocaleDateString(undefined, { month: 'long', day: 'numeric' });
}

export interface ArchiveGroup {
  label: string;
  rows: ArchiveRow[];
}

export function archiveGroups(preps: MeetingPrepSummary[], sessions: SessionInfo[], now: number): ArchiveGroup[] {
  const rows = [...preps.map((p) => prepRow(p, now)), ...sessions.map((s) => sessionRow(s, now))]
    .map((row, n) => ({ row, n }))
    .sort((a, b) => b.row.startedAtMs - a.row.startedAtMs || a.n - b.n)
    .map((e) => e.row);
  const groups: ArchiveGroup[] = [];
  const byLabel = new Map<string, ArchiveGroup>();
  for (const row of rows) {
    const label = groupLabel(row.startedAtMs, now);
    let group = byLabel.get(label);
    if (!group) {
      group = { label, rows: [] };
      byLabel.set(label, group);
      groups.push(group);
    }
    group.rows.push(row);
  }
  return groups;
}
