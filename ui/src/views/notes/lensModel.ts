// Wording of the notes lens lists: relative times and due labels.
import { DAY_MS, HOUR_MS, MINUTE_MS, shortMonthDay, timeOf } from '../meetings/timeText';

// A time the core wrote without a zone is UTC.
export function utcTimeOf(text: string | null | undefined): number | null {
  if (!text) return null;
  const t = text.trim();
  const zoned = /(Z|[+-]\d{2}:?\d{2})$/i.test(t) || !t.includes('T');
  return timeOf(zoned ? t : `${t}Z`);
}

export function relativeTime(text: string | null | undefined, now = Date.now()): string {
  const at = utcTimeOf(text);
  if (at === null) return '';
  const since = now - at;
  const minutes = Math.floor(since / MINUTE_MS);
  if (minutes < 60) return `${Math.max(1, minutes)} min ago`;
  const hours = Math.floor(since / HOUR_MS);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(since / DAY_MS);
  if (days < 7) return `${days}d ago`;
  return shortMonthDay(at);
}

export type DueTone = 'danger' | 'warning' | 'neutral';

export function dueLabel(dueAt: string | null | undefined, now = Date.now()): { text: string; tone: DueTone } | null {
  const at = utcTimeOf(dueAt);
  if (at === null) return null;
  const days = Math.round((at - now) / DAY_MS);
  if (days < 0) return { text: `${Math.abs(days)}d overdue`, tone: 'danger' };
  if (days === 0) return { text: 'Due today', tone: 'danger' };
  if (days <= 3) return { text: `Due in ${days}d`, tone: 'warning' };
  return { text: `Due ${shortMonthDay(at)}`, tone: 'neutral' };
}
