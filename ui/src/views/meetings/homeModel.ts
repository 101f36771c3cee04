// The day the meetings home plans, its greeting and its labels, decided from the preps, the
// sessions and the clock alone.
import type { MeetingPrepSummary, SessionInfo } from '../../ipc-types';
import { meetingTitle } from '../../text';
import {
  clockText, DAY_MS, HOUR_MS, localMidnight, MINUTE_MS, sameLocalDay, sessionLength, shortMonthDay, timeOf, timeOrNow,
  wholeDaysSince, weekdayText,
} from './timeText';

// Unscheduled preps sort after every scheduled prep of the coming year.
const kUnscheduledOffsetMs = 365 * DAY_MS;
export const LATER_SHOWN = 4;
export const RECENT_SHOWN = 5;

export function greeting(hour: number): string {
  if (hour < 5) return 'Late tonight';
  if (hour < 12) return 'Good morning';
  if (hour < 17) return 'Good afternoon';
  if (hour < 21) return 'Good evening';
  return 'Tonight';
}

export function countWords(n: number): string {
  if (n === 1) return 'One thing';
  if (n === 2) return 'Two things';
  if (n === 3) return 'Three things';
  return `${n} things`;
}

export function headline(now: number, shown: number, live: boolean): string {
  const greet = `${greeting(new Date(now).getHours())}.`;
  if (shown > 0) return `${greet} ${countWords(shown)} on the table.`;
  return live ? greet : `${greet} The room is quiet.`;
}

export function scheduledStart(prep: MeetingPrepSummary): number | null {
  return timeOf(prep.scheduled_start_at);
}

export function prepKey(prep: MeetingPrepSummary, now: number): number {
  const start = scheduledStart(prep);
  if (start !== null) return start;
  return timeOrNow(prep.created_at, now) + kUnscheduledOffsetMs;
}

// Prep order; the sort is stable, so equal keys keep the core's order.
export function orderPreps(preps: MeetingPrepSummary[], now: number): MeetingPrepSummary[] {
  return preps
    .map((prep, n) => ({ prep, n, key: prepKey(prep, now) }))
    .sort((a, b) => a.key - b.key || a.n - b.n)
    .map((e) => e.prep);
}

export interface PlanningDay {
  title: string;
  shown: MeetingPrepSummary[];
}

function longDayTitle(ms: number): string {
  return new Date(ms).toLocaleDateString('en-US', { weekday: 'long', month: 'short', day: 'numeric' });
}

export function planningDay(preps: MeetingPrepSummary[], now: number): PlanningDay {
  const unscheduled = preps.filter((p) => scheduledStart(p) === null);
  const startingOn = (day: number) =>
    preps.filter((p) => {
      const start = scheduledStart(p);
      return start !== null && sameLocalDay(start, day);
    });
  const d = new Date(now);
  const tomorrow = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime();
  const pick = (title: string, day: number) => ({ title, shown: orderPreps([...unscheduled, ...startingOn(day)], now) });

  if (startingOn(now).length > 0) return pick('Today', now);
  if (startingOn(tomorrow).length > 0) return pick('Tomorrow', tomorrow);
  const starts = preps.map(scheduledStart).filter((s): s is number => s !== null);
  if (starts.length > 0) {
    const earliest = Math.min(...starts);
    return pick(longDayTitle(earliest), earliest);
  }
  return { title: 'Today', shown: orderPreps(preps, now) };
}

export function upNextCaption(dayTitle: string): string {
  return dayTitle === 'Today' ? 'Up Next' : dayTitle;
}

export function laterCaption(dayTitle: string): string {
  return dayTitle === 'Today' ? 'Later · in the queue' : `Later · ${dayTitle.toLowerCase()}`;
}

// The open session started since the clock's local midnight; one left open from an earlier day
// is not live.
export function liveSession(sessions: SessionInfo[], now: number): SessionInfo | null {
  const midnight = localMidnight(now);
  return sessions.find((s) => !s.ended_at && timeOrNow(s.started_at, now) >= midnight) ?? null;
}

export function recentlyClosed(sessions: SessionInfo[], now: number): SessionInfo[] {
  return sessions
    .filter((s) => s.ended_at && s.total_segments > 0)
    .map((s, n) => ({ s, n, end: timeOrNow(s.ended_at, now) }))
    .sort((a, b) => b.end - a.end || a.n - b.n)
    .slice(0, RECENT_SHOWN)
    .map((e) => e.s);
}

export function recentCaption(count: number): string {
  return count === 1 ? 'Recently closed · last meeting' : `Recently closed · last ${count} meetings`;
}

export function relativeTime(ms: number, now: number): string {
  const minutes = Math.round((now - ms) / MINUTE_MS);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.round((now - ms) / HOUR_MS);
  if (hours < 24) return `${hours} hr ago`;
  const days = Math.round((now - ms) / DAY_MS);
  if (days === 1) return 'yesterday';
  if (days < 7) return `${days} days ago`;
  return shortMonthDay(ms);
}

export function dayLabel(ms: number, now: number): string {
  const days = wholeDaysSince(ms, now);
  if (days === 0) return `Today · ${clockText(ms)}`;
  if (days === 1) return 'Yesterday';
  if (days >= 2 && days <= 6) return weekdayText(ms, 'long');
  return shortMonthDay(ms);
}

export function scheduleLabel(prep: MeetingPrepSummary, now: number): string {
  const start = scheduledStart(prep);
  if (start === null) return `opened ${relativeTime(timeOrNow(prep.created_at, now), now)}`;
  const date = new Date(start).toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' });
  const time = new Date(start).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  return `${date} at ${time}${prep.calendar_name ? ` · ${prep.calendar_name}` : ''}`;
}

// How long a closed meeting lasted; "—" while open.
export function closedMinutes(session: SessionInfo, now: number): string {
  return sessionLength(session, now) ?? '—';
}

export interface SearchHit {
  session_id: string;
  title: string;
  snippet: string;
}

// A session the plain search found, as a hit of the home's results.
export function plainHit(session: SessionInfo, now: number): SearchHit {
  return {
    session_id: session.id,
    title: meetingTitle(session.title),
    snippet: session.ended_at ? `Closed ${dayLabel(timeOrNow(session.ended_at, now), now)}` : 'Meeting',
  };
}

export function prepMatches(ordered: MeetingPrepSummary[], query: string): MeetingPrepSummary[] {
  const q = query.toLowerCase();
  return ordered.filter((p) => `${p.title ?? ''} ${p.calendar_name ?? ''} ${p.status ?? ''}`.toLowerCase().includes(q));
}
