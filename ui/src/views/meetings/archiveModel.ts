// The archive tab's rows, day groups and summary line, from the sessions and preps the core gave.
import type { MeetingPrepSummary, SessionInfo } from '../../ipc-types';
import { DAY_MS, hhmm24, localMidnight, MINUTE_MS, timeOrNow } from './timeText';

// Our own monograms for the rows' little faces.
const kMonograms = ['QL', 'MR', 'AK', 'JS', 'TP', 'NV', 'EB', 'DC'];
export const MONOGRAM_FILLS = ['#a07ec8', '#7be3a8', '#e8b074', '#5fc0e0', '#d96a3c'];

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
  initials: string[];
  extraCount: number;
  isUpcoming: boolean;
  startedAtMs: number;
}

export function monograms(title: string | null | undefined, count: number): string[] {
  const t = title ?? '';
  if (t === '') return [];
  const code = (i: number) => (i < t.length ? t.charCodeAt(i) : 0);
  return Array.from({ length: count }, (_, k) => kMonograms[(code(0) + code(1) + k) % kMonograms.length]);
}

export function prepRow(prep: MeetingPrepSummary, now: number): ArchiveRow {
  const created = timeOrNow(prep.created_at, now);
  return {
    id: prep.id,
    kind: 'prep',
    title: prep.title ?? '',
    time: hhmm24(created),
    tags: ['upcoming'],
    status: { label: 'prep ready', colour: 'var(--accent-text)' },
    initials: monograms(prep.title, 1),
    extraCount: 0,
    isUpcoming: true,
    startedAtMs: created,
  };
}

export function sessionRow(session: SessionInfo, now: number): ArchiveRow {
  const start = timeOrNow(session.started_at, now);
  const end = session.ended_at ? timeOrNow(session.ended_at, now) : null;
  const tags = [end === null ? 'in progress' : 'closed'];
  if (end !== null) tags.push(`${Math.max(1, Math.round((end - start) / MINUTE_MS))}m`);
  if (session.total_segments !== 0) tags.push(`${session.total_segments} segments`);
  let status: ArchiveStatus | null = null;
  if (end === null) status = { label: '● live', colour: '#d96a3c' };
  else if (session.total_segments > 0) status = { label: 'ready', colour: 'var(--text-tertiary)' };
  return {
    id: session.id,
    kind: 'session',
    title: session.title || 'Untitled',
    time: hhmm24(start),
    tags,
    status,
    initials: monograms(session.title, 2),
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
  const hours = Math.round(seconds / 3600);
  return `${n} meeting${n === 1 ? '' : 's'} · ${hours} hour${hours === 1 ? '' : 's'} of conversation.`;
}

export function groupLabel(ms: number, now: number): string {
  const today = localMidnight(now);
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
