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

// One formatter per wording, made at first use: toLocale*String builds a new one on every call,
// which was a tenth of drawing a settings panel. It formats in UTC the instant whose UTC fields
// are this time's local ones, so it follows the system's time zone as those calls do, a change
// of zone while the page is open included.
function formatter(options: Intl.DateTimeFormatOptions): (ms: number) => string {
  let made: Intl.DateTimeFormat | undefined;
  return (ms) => {
    const local = ms - new Date(ms).getTimezoneOffset() * MINUTE_MS;
    if (Number.isNaN(new Date(local).getTime())) return new Date(ms).toLocaleString(undefined, options);
    return (made ??= new Intl.DateTimeFormat(undefined, { ...options, timeZone: 'UTC' })).format(local);
  };
}

const kClock = formatter({ hour: '2-digit', minute: '2-digit' });
const kMonthDay = formatter({ month: 'short', day: 'numeric' });
const kWeekday = { long: formatter({ weekday: 'long' }), short: formatter({ weekday: 'short' }) };

// Two-digit hour and minute in the user's locale.
export function clockText(ms: number): string {
  return kClock(ms);
}

export function shortMonthDay(ms: number): string {
  return kMonthDay(ms);
}

export function weekdayText(ms: number, width: 'long' | 'short'): string {
  return kWeekday[width](ms);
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
