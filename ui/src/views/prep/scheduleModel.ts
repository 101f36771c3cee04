// The prep editor's schedule rules: the default slot of a new prep, the quarter-hour choices, what
// a date or time choice writes, the calendar names offered and the attendee list. Times are read
// with the page's core time reader and written as ISO 8601 UTC text; the form shows local time.
import type { IntegrationSource, MeetingPrepFields } from '../../ipc-types';
import { MINUTE_MS, timeOf } from '../meetings/timeText';
import { PREP_TEXT } from './prepText';

const kQuarterMinutes = 15;
export const DEFAULT_DURATION_MS = 30 * MINUTE_MS;
// What a time select shows when its time is missing or unreadable.
export const DEFAULT_TIME = '09:00';

export type FieldWrite = [field: keyof MeetingPrepFields, value: string];

const pad = (n: number) => String(n).padStart(2, '0');

export function isoUtc(ms: number): string {
  return new Date(ms).toISOString();
}

// Now with its minutes rounded up to the next quarter hour (seconds dropped; 10:45:30 is 10:45).
export function nextQuarterHour(now: number): number {
  const d = new Date(now);
  d.setSeconds(0, 0);
  d.setMinutes(Math.ceil(d.getMinutes() / kQuarterMinutes) * kQuarterMinutes);
  return d.getTime();
}

// The slot a prep without a start gets when opened: start, then end, in the order written.
export function defaultSlot(now: number): FieldWrite[] {
  const start = nextQuarterHour(now);
  return [
    ['scheduled_start_at', isoUtc(start)],
    ['scheduled_end_at', isoUtc(start + DEFAULT_DURATION_MS)],
  ];
}

export interface QuarterOption {
  value: string;
  label: string;
}

export const QUARTER_HOURS: readonly QuarterOption[] = Array.from({ length: 96 }, (_, n) => {
  const hour = Math.floor(n / 4);
  const minute = pad((n % 4) * kQuarterMinutes);
  return { value: `${pad(hour)}:${minute}`, label: `${hour % 12 === 0 ? 12 : hour % 12}:${minute} ${hour < 12 ? 'AM' : 'PM'}` };
});

export function localDate(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// The value of a time select: the local HH:MM of `text`, or 09:00.
export function timeChoice(text: string | null | undefined): string {
  const ms = timeOf(text);
  if (ms === null) return DEFAULT_TIME;
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function dateChoice(text: string | null | undefined): string {
  const ms = timeOf(text);
  return ms === null ? '' : localDate(ms);
}

// Local `date` (YYYY-MM-DD) at `time` (HH:MM).
export function at(date: string, time: string): number {
  const [y, m, d] = date.split('-').map(Number);
  const [h, min] = time.split(':').map(Number);
  return new Date(y, m - 1, d, h, min).getTime();
}

type Schedule = Pick<MeetingPrepFields, 'scheduled_start_at' | 'scheduled_end_at'>;

// The date a time choice lands on: the start's, or today without one.
function dateOfStart(form: Schedule, now: number): string {
  const start = timeOf(form.scheduled_start_at);
  return localDate(start ?? now);
}

export function writesForDate(form: Schedule, date: string): FieldWrite[] {
  if (date === '') return [['scheduled_start_at', ''], ['scheduled_end_at', '']];
  return [
    ['scheduled_start_at', isoUtc(at(date, timeChoice(form.scheduled_start_at)))],
    ['scheduled_end_at', isoUtc(at(date, timeChoice(form.scheduled_end_at)))],
  ];
}

// A new start keeps the meeting's length (30 minutes when it has none that makes sense).
export function writesForStart(form: Schedule, time: string, now: number): FieldWrite[] {
  const start = timeOf(form.scheduled_start_at);
  const end = timeOf(form.scheduled_end_at);
  const duration = start !== null && end !== null && end > start ? end - start : DEFAULT_DURATION_MS;
  const next = at(dateOfStart(form, now), time);
  return [['scheduled_start_at', isoUtc(next)], ['scheduled_end_at', isoUtc(next + duration)]];
}

// An end at or before the start moves the start to 30 minutes before the end, written first.
export function writesForEnd(form: Schedule, time: string, now: number): FieldWrite[] {
  const start = timeOf(form.scheduled_start_at);
  const next = at(dateOfStart(form, now), time);
  const writes: FieldWrite[] = [];
  if (start !== null && next <= start) writes.push(['scheduled_start_at', isoUtc(next - DEFAULT_DURATION_MS)]);
  writes.push(['scheduled_end_at', isoUtc(next)]);
  return writes;
}

// Connected or enabled calendar sources, then the prep's own calendar, each once.
export function calendarNames(sources: readonly IntegrationSource[], current: string | null | undefined): string[] {
  const names: string[] = [];
  const add = (name: string | null | undefined) => {
    if (name && !names.includes(name)) names.push(name);
  };
  for (const s of sources) {
    if (s.source_type === 'calendar' && (s.enabled || s.health === 'connected')) add(s.display_name);
  }
  add(current);
  return names.length > 0 ? names : [PREP_TEXT.defaultCalendar];
}

export function attendeesOf(people: string | null | undefined): string[] {
  return (people ?? '')
    .split(',')
    .map((n) => n.trim())
    .filter((n) => n !== '');
}

// The two writes of a changed attendee list: the names, then their number.
export function attendeeWrites(names: readonly string[]): FieldWrite[] {
  return [['people', names.join(', ')], ['attendee_count', String(names.length)]];
}

export function withAttendee(names: readonly string[], name: string): string[] | null {
  const trimmed = name.trim();
  if (trimmed === '' || names.includes(trimmed)) return null;
  return [...names, trimmed];
}

export function suggestions<P extends { name: string }>(people: readonly P[], text: string, attendees: readonly string[]): P[] {
  const needle = text.toLowerCase();
  return people.filter((p) => p.name.toLowerCase().includes(needle) && !attendees.includes(p.name));
}
