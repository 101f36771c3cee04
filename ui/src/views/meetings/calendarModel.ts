// The calendar's items and where they go: day placement for the week and day layouts (side by
// side where they overlap), the all-day strip, the month grid, the source calendars and the
// header texts.
import type { CalendarEvent, IntegrationSource, MeetingPrepSummary, SessionInfo } from '../../ipc-types';
import { localMidnight, MINUTE_MS, timeOf } from './timeText';
import { meetingTitle } from '../../text';

export type CalendarMode = 'day' | 'week' | 'month';

export interface CalendarItem {
  id: string;
  title: string;
  start: number;
  end: number;
  calendar: string;
  // A prep opens its editor, a session its detail; an event (no people or place, so no prep)
  // is only shown.
  type: 'prep' | 'session' | 'event';
  location: string | null;
  // Covers whole days, from the local midnight of `start` up to that of `end`.
  allDay?: boolean;
}

const kPrepDefaultMs = 30 * MINUTE_MS;
const kSessionDefaultMs = 60 * MINUTE_MS;
// Blocks shorter than this still get room for their title.
export const MIN_BLOCK_HOURS = 0.6;

export function prepItems(preps: MeetingPrepSummary[]): CalendarItem[] {
  const items: CalendarItem[] = [];
  for (const p of preps) {
    const start = timeOf(p.scheduled_start_at);
    if (start === null) continue;
    items.push({
      id: p.id,
      title: meetingTitle(p.title),
      start,
      end: timeOf(p.scheduled_end_at) ?? start + kPrepDefaultMs,
      calendar: p.calendar_name || 'Manual',
      type: 'prep',
      location: p.meeting_location || null,
    });
  }
  return items;
}

export function sessionItems(sessions: SessionInfo[]): CalendarItem[] {
  const items: CalendarItem[] = [];
  for (const s of sessions) {
    const start = timeOf(s.started_at);
    if (start === null) continue;
    items.push({
      id: s.id,
      title: meetingTitle(s.title),
      start,
      end: timeOf(s.ended_at) ?? start + kSessionDefaultMs,
      calendar: 'Recorded',
      type: 'session',
      location: null,
    });
  }
  return items;
}

// The calendar's own date of a UTC midnight ("2026-03-05T00:00:00Z" is 5 March wherever the
// reader is), as that date's local midnight.
function localDateOf(utc: number): number {
  const d = new Date(utc);
  return new Date(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate()).getTime();
}

export function eventItems(events: CalendarEvent[]): CalendarItem[] {
  const items: CalendarItem[] = [];
  for (const e of events) {
    const start = timeOf(e.start_at);
    if (start === null) continue;
    const end = timeOf(e.end_at);
    const base = { id: e.id, title: meetingTitle(e.title), calendar: e.calendar || 'Calendar', type: 'event' as const, location: e.location || null };
    if (e.all_day && end !== null) items.push({ ...base, start: localDateOf(start), end: localDateOf(end), allDay: true });
    else items.push({ ...base, start, end: end !== null && end > start ? end : start + kPrepDefaultMs });
  }
  return items;
}

// Whether an all-day item covers `day`.
export function coversDay(item: CalendarItem, day: number): boolean {
  const midnight = localMidnight(day);
  return item.start <= midnight && midnight < item.end;
}

export function calendarNames(sources: IntegrationSource[], preps: MeetingPrepSummary[], events: CalendarEvent[] = []): string[] {
  const names: string[] = [];
  const add = (name: string) => {
    if (!names.includes(name)) names.push(name);
  };
  for (const s of sources) {
    if (s.source_type === 'calendar' && s.display_name && (s.enabled === true || s.health === 'connected')) add(s.display_name);
  }
  for (const p of preps) if (p.calendar_name) add(p.calendar_name);
  if (preps.some((p) => !p.calendar_name)) add('Manual');
  for (const e of events) add(e.calendar || 'Calendar');
  return names;
}

// Recorded meetings carry no source calendar, so no menu choice hides them.
export function shownItems(items: CalendarItem[], selected: ReadonlySet<string>): CalendarItem[] {
  return items.filter((i) => i.type === 'session' || selected.has(i.calendar));
}

export interface DayPlacement {
  startHour: number;
  endHour: number;
  length: number;
}

export function placeOnDay(item: CalendarItem, day: number): DayPlacement | null {
  const dayStart = localMidnight(day);
  const d = new Date(dayStart);
  const dayEnd = new Date(d.getFullYear(), d.getMonth(), d.getDate(), 23, 59, 59, 999).getTime();
  if (item.end <= dayStart || item.start >= dayEnd) return null;
  const hourOf = (ms: number) => {
    const t = new Date(ms);
    return t.getHours() + t.getMinutes() / 60;
  };
  const startHour = item.start < dayStart ? 0 : hourOf(item.start);
  const endHour = item.end > dayEnd ? 24 : hourOf(item.end);
  return { startHour, endHour, length: Math.max(endHour - startHour, MIN_BLOCK_HOURS) };
}

// Where each timed item of one day goes across the column: items that overlap share it in
// lanes (1 / lanes wide each), so two meetings at the same hour are both readable. Lanes are
// counted per group of items that overlap one another, through any chain of overlaps.
export interface Lane {
  lane: number;
  lanes: number;
}

export function dayLanes(placed: { key: string; startHour: number; endHour: number }[]): Map<string, Lane> {
  const order = [...placed].sort((a, b) => a.startHour - b.startHour || b.endHour - a.endHour);
  const out = new Map<string, Lane>();
  let group: string[] = [];
  let groupEnd = -Infinity;
  let laneEnds: number[] = [];
  const close = () => {
    for (const key of group) out.set(key, { lane: out.get(key)!.lane, lanes: laneEnds.length });
    group = [];
    laneEnds = [];
  };
  for (const p of order) {
    // At least a minimum block apart in time: blocks this close would still overlap on screen.
    const end = Math.max(p.endHour, p.startHour + MIN_BLOCK_HOURS);
    if (p.startHour >= groupEnd) close();
    let lane = laneEnds.findIndex((e) => e <= p.startHour);
    if (lane < 0) lane = laneEnds.push(end) - 1;
    else laneEnds[lane] = end;
    out.set(p.key, { lane, lanes: 0 });
    group.push(p.key);
    groupEnd = Math.max(groupEnd, end);
  }
  close();
  return out;
}

export const WEEK_HOUR_PX = 64;
export const DAY_HOUR_PX = 80;

export function blockBox(p: DayPlacement, mode: 'week' | 'day'): { top: number; height: number } {
  if (mode === 'week') return { top: p.startHour * WEEK_HOUR_PX + 4, height: Math.max(p.length * WEEK_HOUR_PX - 8, 36) };
  return { top: p.startHour * DAY_HOUR_PX + 6, height: Math.max(p.length * DAY_HOUR_PX - 12, 44) };
}

export function hourLabel(h: number): string {
  if (h === 0) return '12 AM';
  if (h < 12) return `${h} AM`;
  if (h === 12) return '12 PM';
  return `${h - 12} PM`;
}

// Weeks start on Monday; a Sunday belongs to the week that began six days earlier.
export function weekStart(ms: number): number {
  const d = new Date(ms);
  const back = (d.getDay() + 6) % 7;
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() - back).getTime();
}

export function addDays(ms: number, n: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n, d.getHours(), d.getMinutes()).getTime();
}

export function weekDays(anchor: number): number[] {
  const monday = weekStart(anchor);
  return Array.from({ length: 7 }, (_, n) => addDays(monday, n));
}

// Whole weeks from the Monday on or before the first of the month to the week of its last day.
export function monthGrid(anchor: number): number[] {
  const a = new Date(anchor);
  const first = new Date(a.getFullYear(), a.getMonth(), 1).getTime();
  const last = new Date(a.getFullYear(), a.getMonth() + 1, 0).getTime();
  const days: number[] = [];
  for (let day = weekStart(first); day <= last || days.length % 7 !== 0; day = addDays(day, 1)) days.push(day);
  return days;
}

export function moveAnchor(anchor: number, mode: CalendarMode, step: 1 | -1): number {
  if (mode === 'day') return addDays(anchor, step);
  if (mode === 'week') return addDays(anchor, 7 * step);
  const d = new Date(anchor);
  return new Date(d.getFullYear(), d.getMonth() + step, 1).getTime();
}

export function headerTitle(anchor: number, mode: CalendarMode): string {
  const d = new Date(anchor);
  if (mode === 'month') return d.toLocaleDateString('en-US', { month: 'long', year: 'numeric' });
  if (mode === 'week') return `Week of ${new Date(weekStart(anchor)).toLocaleDateString('en-US', { month: 'short', day: 'numeric' })}`;
  return d.toLocaleDateString('en-US', { weekday: 'long', month: 'long', day: 'numeric' });
}

export function startsOnDay(item: CalendarItem, day: number): boolean {
  return localMidnight(item.start) === localMidnight(day);
}

// Where the hover card goes: beside the block's lower left corner, kept inside the window.
export function hoverCardAt(corner: { x: number; y: number }, win: { width: number; height: number }) {
  return { left: Math.min(corner.x + 16, win.width - 340), top: Math.min(corner.y + 16, win.height - 240) };
}

