// Local-time reading and wording shared by the meetings views. The core's texts go through the
// page's one reader; "user's locale" texts use the platform default, en-US texts are fixed.
import { readCoreTime } from '../../coreTime';
import type { SessionInfo } from '../../ipc-types';
import { meetingLength } from '../../text';

export const MINUTE_MS = 60_000;
export const HOUR_MS = 3_600_000;
export const DAY_MS = 86_400_000;

// The time a core text names, or null when it is empty or unreadable (an empty text would read
// as now, which is wrong for an optional field).
export function timeOf(text: string | null | undefined): number | null {
  if (!text || text.trim() === '') return null;
  const ms = readCoreTime(text).getTime();
  return Number.isNaN(ms) ? null : ms;
}

// Like timeOf, but an empty text is now, as the reader has it.
export function timeOrNow(text: string | null | undefined, now: number): number {
  const ms = readCoreTime(text, () => now).getTime();
  return Number.isNaN(ms) ? now : ms;
}

export function localMidnight(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

export function sameLocalDay(a: number, b: number): boolean {
  return localMidnight(a) === localMidnight(b);
}

// Two-digit hour and minute in the user's locale.
export function clockText(ms: number): string {
  return new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}

export function shortMonthDay(ms: number): string {
  return new Date(ms).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

export function weekdayText(ms: number, width: 'long' | 'short'): string {
  return new Date(ms).toLocaleDateString(undefined, { weekday: width });
}

// Whole 24-hour periods from `ms` to `now`, rounded down.
export function wholeDaysSince(ms: number, now: number): number {
  return Math.floor((now - ms) / DAY_MS);
}

// 24-hour HH:MM in local time, whatever the locale.
export function hhmm24(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

// How long an ended meeting lasted (meetingLength); null while it is open.
export function sessionLength(session: Pick<SessionInfo, 'started_at' | 'ended_at'>, now: number): string | null {
  if (!session.ended_at) return null;
  return meetingLength((timeOrNow(session.ended_at, now) - timeOrNow(session.started_at, now)) / 1000);
}
