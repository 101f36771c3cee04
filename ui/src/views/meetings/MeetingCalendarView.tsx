// The "Calendar" tab: scheduled preps, recorded meetings and the calendar's other events (those
// with no people or place, which get no prep) on a day, week or month calendar, filtered by
// source calendar, with a card of the briefing or summary under the pointer. Blocks that overlap
// share their day's column side by side; all-day events sit in a strip above the hours.
import { CalendarDays, ChevronLeft, ChevronRight, Clock, Filter, Plus } from 'lucide-react';
import { useEffect, useRef, useState, type CSSProperties } from 'react';
import { invoke } from '../../ipc';
import type { CalendarEvent, IntegrationSource, MeetingPrepSummary, SessionInfo } from '../../ipc-types';
import {
  blockBox, calendarNames, coversDay, dayLanes, eventItems, hourLabel, headerTitle, hoverCardAt, monthGrid, moveAnchor, placeOnDay,
  prepItems, sessionItems, shownItems, startsOnDay, weekDays, type CalendarItem, type CalendarMode,
} from './calendarModel';
import { localMidnight } from './timeText';
import { logFailed } from '../../logFailed';

export interface MeetingCalendarViewProps {
  onNewMeeting: () => void;
  onPrepMeeting: (prepId: string) => void;
  onOpenSession: (sessionId: string) => void;
  onOpenSettings?: () => void;
  refreshKey?: number;
}

const kColours: Record<string, [string, string, string]> = {
  'Google Calendar': ['var(--warning-muted)', 'var(--warning-text)', 'var(--warning)'],
  'Outlook Calendar': ['var(--info-muted)', 'var(--info-text)', 'var(--info)'],
  'Desktop Calendar': ['var(--purple-muted)', 'var(--purple-text)', 'var(--purple)'],
  Recorded: ['var(--accent-muted)', 'var(--accent-text)', 'var(--accent)'],
  Manual: ['var(--warning-muted)', 'var(--warning-text)', 'var(--warning)'],
};
const kOtherColours: [string, string, string] = ['var(--accent-muted)', 'var(--accent-text)', 'var(--accent)'];

export function itemStyle(calendar: string): CSSProperties {
  const [bg, text, border] = kColours[calendar] ?? kOtherColours;
  return {
    '--card-bg': bg, '--card-text': text, '--card-border': border,
    background: 'var(--card-bg)', color: 'var(--card-text)',
    borderLeft: '3px solid var(--card-border)', borderTop: '1px solid var(--glass-border)',
    borderRight: '1px solid var(--glass-border)', borderBottom: '1px solid var(--glass-border)',
  } as CSSProperties;
}

const timeText = (ms: number) => new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });

// The text under the pointer: the prep's briefing notes or the meeting's summary insight.
export async function hoverText(item: CalendarItem): Promise<string> {
  if (item.type === 'event') return 'A calendar event with no people or place, so Qel made no meeting prep for it.';
  try {
    if (item.type === 'prep') {
      const prep = await invoke('get_meeting_prep', { id: item.id }).catch(logFailed('get_meeting_prep', null));
      const notes = prep?.generated_notes;
      return typeof notes === 'string' && notes !== '' ? notes : 'No research briefing notes compiled yet.';
    }
    const rows = await invoke('get_local_insights', { sessionId: item.id }).catch(logFailed('get_local_insights', null));
    const summary = Array.isArray(rows) ? rows.find((r) => Array.isArray(r) && r[1] === 'summary') : undefined;
    return summary && typeof summary[2] === 'string' ? summary[2] : 'Recorded meeting. Open to view transcript and coaching insights.';
  } catch {
    return item.type === 'prep' ? 'No summary notes compiled yet.' : 'Recorded session.';
  }
}

interface Hover {
  item: CalendarItem;
  left: number;
  top: number;
  text: string | null;
}

function HoverCard({ hover }: { hover: Hover }) {
  const { item } = hover;
  const recorded = item.type === 'session';
  const badge = recorded ? 'Recorded' : item.type === 'event' ? 'Calendar event' : 'Prep Briefing';
  return (
    <div role="tooltip" className="glass-card pointer-events-none fixed z-[900] flex w-[320px] flex-col gap-1.5 rounded-xl p-4 text-sm"
      style={{ left: hover.left, top: hover.top }}>
      <div className="flex items-start gap-2">
        <span className="min-w-0 flex-1 font-semibold">{item.title}</span>
        <span className={'rounded-full px-2 text-[10px] ' + (recorded ? 'bg-green-600/20 text-green-600' : 'bg-orange-500/20 text-orange-500')}>
          {badge}
        </span>
      </div>
      {hover.text === null ? (
        <p className="text-xs text-[var(--text-tertiary)]">Loading briefing details...</p>
      ) : (
        <>
          <div className="flex items-center gap-1 text-xs text-[var(--text-secondary)]">
            <Clock size={12} />
            {new Date(item.start).toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' })} •{' '}
            {item.allDay ? 'All day' : `${timeText(item.start)} - ${timeText(item.end)}`}
          </div>
          {item.location && <div className="text-xs">Location: {item.location}</div>}
          <div className="text-xs">Source: {item.calendar}</div>
          <div className="my-1 h-px bg-[var(--border-default)]" />
          <div className="t-caption">{recorded ? 'Meeting Summary' : item.type === 'event' ? 'Event' : 'Briefing Summary'}</div>
          <div className="max-h-[128px] overflow-y-auto rounded-md bg-[var(--bg-raised)] p-2 text-xs italic">
            {hover.text || 'No summary details available yet.'}
          </div>
        </>
      )}
    </div>
  );
}

export function MeetingCalendarView({ onNewMeeting, onPrepMeeting, onOpenSession, onOpenSettings, refreshKey = 0 }: MeetingCalendarViewProps) {
  const [mode, setMode] = useState<CalendarMode>('week');
  const [anchor, setAnchor] = useState(() => Date.now());
  const [preps, setPreps] = useState<MeetingPrepSummary[]>([]);
  const [sessions, setSessions] = useState<SessionInfo[]>([]);
  const [sources, setSources] = useState<IntegrationSource[]>([]);
  const [events, setEvents] = useState<CalendarEvent[]>([]);
  const [loading, setLoading] = useState(true);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [menuOpen, setMenuOpen] = useState(false);
  const [hover, setHover] = useState<Hover | null>(null);
  const hoverId = useRef<string | null>(null);

  useEffect(() => {
    let live = true;
    void Promise.all([
      invoke('list_meeting_preps').catch(() => [] as MeetingPrepSummary[]),
      invoke('get_sessions').catch(() => [] as unknown[]),
      invoke('get_integrations_home').catch(logFailed('get_integrations_home', null)),
      invoke('list_calendar_events').catch(logFailed('list_calendar_events', [] as CalendarEvent[])),
    ]).then(([p, s, home, ev]) => {
      if (!live) return;
      const kept = (p ?? []).filter((x) => x.status === 'prep');
      const src = Array.isArray(home?.sources) ? home.sources : [];
      const others = Array.isArray(ev) ? ev : [];
      setPreps(kept);
      setSessions((s ?? []) as SessionInfo[]);
      setSources(src);
      setEvents(others);
      setSelected(new Set(calendarNames(src, kept, others)));
      setLoading(false);
    });
    return () => {
      live = false;
    };
  }, [refreshKey]);

  const names = calendarNames(sources, preps, events);
  const items = shownItems([...prepItems(preps), ...sessionItems(sessions), ...eventItems(events)], selected);
  const timed = items.filter((i) => !i.allDay);
  const allDay = items.filter((i) => i.allDay);
  const now = Date.now();
  const open = (item: CalendarItem) => {
    if (item.type === 'prep') onPrepMeeting(item.id);
    else if (item.type === 'session') onOpenSession(item.id);
  };

  const enter = (item: CalendarItem, el: HTMLElement) => {
    const box = el.getBoundingClientRect();
    const at = hoverCardAt({ x: box.left, y: box.bottom }, { width: window.innerWidth, height: window.innerHeight });
    const key = `${item.type}:${item.id}`;
    hoverId.current = key;
    setHover({ item, ...at, text: null });
    void hoverText(item).then((text) => {
      if (hoverId.current === key) setHover((h) => (h ? { ...h, text } : h));
    });
  };
  const leave = () => {
    hoverId.current = null;
    setHover(null);
  };

  // The timed blocks of one day, overlapping ones side by side.
  const dayBlocks = (day: number, layout: 'week' | 'day') => {
    const placed = timed.flatMap((item) => {
      const at = placeOnDay(item, day);
      return at ? [{ item, at, key: `${item.type}:${item.id}` }] : [];
    });
    const lanes = dayLanes(placed.map((p) => ({ key: p.key, startHour: p.at.startHour, endHour: p.at.startHour + p.at.length })));
    return placed.map(({ item, at, key }) => {
      const box = blockBox(at, layout);
      const { lane, lanes: of } = lanes.get(key) ?? { lane: 0, lanes: 1 };
      const roomy = at.length >= 0.8;
      const recorded = item.type === 'session';
      const style: CSSProperties = {
        ...itemStyle(item.calendar), top: box.top, height: box.height,
        left: `calc(${(lane / of) * 100}% + 2px)`, width: `calc(${100 / of}% - 4px)`,
      };
      const body = (
        <>
          <div className="flex items-center gap-1 font-medium">
            {recorded && layout === 'week' && <span className="h-1.5 w-1.5 shrink-0 animate-pulse rounded-full bg-green-500" />}
            {recorded && layout === 'day' && <span className="animate-pulse rounded bg-green-600/20 px-1 text-[10px] text-green-600">Recorded</span>}
            <span className="truncate">{item.title}</span>
          </div>
          {roomy && item.location && <div className="truncate opacity-80">{item.location}</div>}
          {roomy && layout === 'week' && (
            <div className="flex items-center gap-1 truncate opacity-80"><Clock size={10} className="shrink-0" />{timeText(item.start)}</div>
          )}
          {roomy && layout === 'day' && <div className="truncate opacity-80">{timeText(item.start)} - {timeText(item.end)}</div>}
        </>
      );
      const className = 'absolute overflow-hidden rounded-md px-2 py-1 text-left text-xs';
      return item.type === 'event' ? (
        <div key={key} data-testid="calendar-block" className={className} style={style} title={item.title}
          onMouseEnter={(e) => enter(item, e.currentTarget)} onMouseLeave={leave}>
          {body}
        </div>
      ) : (
        <button key={key} type="button" data-testid="calendar-block" onClick={() => open(item)} className={className} style={style}
          onMouseEnter={(e) => enter(item, e.currentTarget)} onMouseLeave={leave}>
          {body}
        </button>
      );
    });
  };

  const allDayCell = (day: number) => (
    <div key={day} className="flex min-w-0 flex-col gap-0.5 border-l border-[var(--border-default)] p-0.5">
      {allDay.filter((i) => coversDay(i, day)).map((i) => (
        <div key={`${i.type}:${i.id}`} data-testid="calendar-all-day" title={i.title} className="truncate rounded px-1 text-[11px]"
          style={itemStyle(i.calendar)} onMouseEnter={(e) => enter(i, e.currentTarget)} onMouseLeave={leave}>
          {i.title}
        </div>
      ))}
    </div>
  );

  const hourRows = (px: number) =>
    Array.from({ length: 24 }, (_, h) => (
      <div key={h} className="border-b border-[var(--border-default)]" style={{ height: px }} />
    ));

  let body;
  if (loading) {
    body = <p className="p-8 text-center text-sm text-[var(--text-tertiary)]">Loading your schedule...</p>;
  } else if (mode === 'month') {
    const days = monthGrid(anchor);
    const month = new Date(anchor).getMonth();
    body = (
      <div className="grid grid-cols-7 gap-px p-4" data-testid="month-grid">
        {['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'].map((d) => <div key={d} className="t-caption px-2 pb-1">{d}</div>)}
        {days.map((day) => {
          const today = localMidnight(day) === localMidnight(now);
          return (
            <div key={day} data-day={new Date(day).getDate()}
              className={'min-h-[100px] rounded-md border border-[var(--border-default)] p-1 ' + (today ? 'bg-[var(--accent-muted)] ' : '') +
                (new Date(day).getMonth() !== month ? 'opacity-30' : '')}>
              <div className={'mb-1 w-fit rounded-full px-1.5 text-xs ' + (today ? 'bg-[var(--accent)] text-white' : '')}>{new Date(day).getDate()}</div>
              <div className="flex max-h-[120px] flex-col gap-0.5 overflow-y-auto">
                {items.filter((i) => (i.allDay ? coversDay(i, day) : startsOnDay(i, day))).map((i) => (
                  <button key={`${i.type}:${i.id}`} type="button" onClick={() => open(i)} title={`${i.title} (${timeText(i.start)})`}
                    className="truncate rounded px-1 text-left text-[11px]" style={itemStyle(i.calendar)}>
                    {i.type === 'session' ? `✓ ${i.title}` : i.title}
                  </button>
                ))}
              </div>
            </div>
          );
        })}
      </div>
    );
  } else if (mode === 'week') {
    const days = weekDays(anchor);
    body = (
      <div className="min-w-0">
        <div className="sticky top-0 z-10 bg-[var(--bg-base)]">
          <div className="grid grid-cols-[56px_repeat(7,minmax(0,1fr))]">
            <div />
            {days.map((day) => {
              const today = localMidnight(day) === localMidnight(now);
              return (
                <div key={day} className={'truncate py-2 text-center text-xs ' + (today ? 'font-bold text-[var(--accent-text)]' : '')}>
                  {new Date(day).toLocaleDateString(undefined, { weekday: 'short' })} {new Date(day).getDate()}
                </div>
              );
            })}
          </div>
          {allDay.some((i) => days.some((d) => coversDay(i, d))) && (
            <div className="grid grid-cols-[56px_repeat(7,minmax(0,1fr))] border-b border-[var(--border-default)]">
              <div className="pr-2 pt-0.5 text-right text-[10px] text-[var(--text-tertiary)]">all day</div>
              {days.map(allDayCell)}
            </div>
          )}
        </div>
        <div className="grid grid-cols-[56px_repeat(7,minmax(0,1fr))]">
          <div>
            {Array.from({ length: 24 }, (_, h) => (
              <div key={h} className="pr-2 text-right text-[10px] text-[var(--text-tertiary)]" style={{ height: 64 }}>{hourLabel(h)}</div>
            ))}
          </div>
          {days.map((day) => (
            <div key={day} className="relative border-l border-[var(--border-default)]" data-testid="week-day">
              {hourRows(64)}
              {dayBlocks(day, 'week')}
            </div>
          ))}
        </div>
      </div>
    );
  } else {
    body = (
      <div className="mx-auto max-w-[48rem] p-4">
        <div className="pb-2 text-sm font-semibold">
          {new Date(anchor).toLocaleDateString(undefined, { weekday: 'long' })}{' '}
          {new Date(anchor).toLocaleDateString(undefined, { month: 'short', day: 'numeric' })}
        </div>
        {allDay.some((i) => coversDay(i, anchor)) && (
          <div className="grid grid-cols-[56px_minmax(0,1fr)] border-b border-[var(--border-default)]">
            <div className="pr-2 pt-0.5 text-right text-[10px] text-[var(--text-tertiary)]">all day</div>
            {allDayCell(anchor)}
          </div>
        )}
        <div className="grid grid-cols-[56px_minmax(0,1fr)]">
          <div>
            {Array.from({ length: 24 }, (_, h) => (
              <div key={h} className="pr-2 text-right text-[10px] text-[var(--text-tertiary)]" style={{ height: 80 }}>{hourLabel(h)}</div>
            ))}
          </div>
          <div className="relative border-l border-[var(--border-default)]">
            {hourRows(80)}
            {dayBlocks(anchor, 'day')}
          </div>
        </div>
      </div>
    );
  }

  return (
    <div className="flex h-full flex-col">
      <header className="flex flex-wrap items-center gap-2 border-b border-[var(--border-default)] px-6 py-3">
        <CalendarDays size={16} />
        <h2 className="mr-2 text-base font-semibold">{headerTitle(anchor, mode)}</h2>
        <button type="button" aria-label="Previous" onClick={() => setAnchor((a) => moveAnchor(a, mode, -1))} className="rounded p-1"><ChevronLeft size={16} /></button>
        <button type="button" onClick={() => setAnchor(Date.now())} className="rounded-md border border-[var(--border-default)] px-2 py-0.5 text-sm">Today</button>
        <button type="button" aria-label="Next" onClick={() => setAnchor((a) => moveAnchor(a, mode, 1))} className="rounded p-1"><ChevronRight size={16} /></button>
        <div className="ml-auto flex rounded-lg border border-[var(--border-default)] p-0.5 text-sm">
          {(['day', 'week', 'month'] as const).map((m) => (
            <button key={m} type="button" aria-pressed={mode === m} onClick={() => setMode(m)}
              className={'rounded-md px-2.5 py-0.5 ' + (mode === m ? 'bg-[var(--accent)] text-white' : '')}>{m}</button>
          ))}
        </div>
        <div className="relative">
          <button type="button" onClick={() => setMenuOpen((o) => !o)} aria-expanded={menuOpen}
            className="flex items-center gap-1 rounded-md border border-[var(--border-default)] px-2 py-0.5 text-sm">
            <Filter size={13} />Calendars
          </button>
          {menuOpen && (
            <div className="glass-card absolute right-0 top-full z-20 mt-1 flex min-w-[200px] flex-col gap-1 rounded-lg p-2 text-sm">
              <div className="t-caption pb-1">Source Calendars</div>
              {names.map((n) => (
                <label key={n} className="flex items-center gap-2">
                  <input type="checkbox" checked={selected.has(n)} onChange={() => setSelected((set) => {
                    const next = new Set(set);
                    if (next.has(n)) next.delete(n);
                    else next.add(n);
                    return next;
                  })} />
                  {n}
                </label>
              ))}
              {onOpenSettings && (
                <>
                  <div className="my-1 h-px bg-[var(--border-default)]" />
                  <button type="button" className="text-left" onClick={() => { setMenuOpen(false); onOpenSettings(); }}>Add Calendar...</button>
                </>
              )}
            </div>
          )}
        </div>
        <button type="button" onClick={onNewMeeting} className="flex items-center gap-1 rounded-lg bg-[var(--accent)] px-3 py-1 text-sm text-white">
          <Plus size={14} />Schedule Prep
        </button>
      </header>
      <div className="min-h-0 flex-1 overflow-auto">{body}</div>
      {hover && <HoverCard hover={hover} />}
    </div>
  );
}
