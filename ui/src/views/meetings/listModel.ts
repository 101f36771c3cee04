// Labels and the visible slice of the meeting list column.
import type { SessionInfo } from '../../ipc-types';
import { clockText, shortMonthDay, wholeDaysSince, weekdayText } from './timeText';

// Sessions shown before "Show older".
export const LIST_SHOWN = 5;

export function listDateLabel(ms: number, now: number): string {
  const days = wholeDaysSince(ms, now);
  if (days === 0) return `Today ${clockText(ms)}`;
  if (days === 1) return 'Yesterday';
  if (days >= 2 && days <= 6) return weekdayText(ms, 'short');
  return shortMonthDay(ms);
}

export interface ListedSessions {
  listed: SessionInfo[];
  ungroupedCount: number;
  hidden: number;
}

export function listedSessions(sessions: SessionInfo[], searching: boolean, showOlder: boolean): ListedSessions {
  const ungrouped = sessions.filter((s) => !s.stream_id);
  const listed = searching || showOlder ? ungrouped : ungrouped.slice(0, LIST_SHOWN);
  return { listed, ungroupedCount: ungrouped.length, hidden: ungrouped.length - listed.length };
}

// The session list for a settled query: every session when empty; the semantic hits' sessions in
// hit order when it finds any (even none of them listed); else the plain search's.
export async function loadSessionList(
  query: string,
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>,
): Promise<SessionInfo[]> {
  if (query === '') return (await invoke('get_sessions')) as SessionInfo[];
  let hits: { session_id: string }[] = [];
  try {
    hits = ((await invoke('search_semantic', { query })) as { session_id: string }[]) ?? [];
  } catch {
    hits = [];
  }
  if (hits.length > 0) {
    const all = (await invoke('get_sessions')) as SessionInfo[];
    const byId = new Map(all.map((s) => [s.id, s]));
    return hits.map((h) => byId.get(h.session_id)).filter((s): s is SessionInfo => s !== undefined);
  }
  return (await invoke('search_sessions', { query })) as SessionInfo[];
}
