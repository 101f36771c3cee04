// The meetings home when no meeting is selected: a greeting, the next planned meeting (or the
// live one), the rest of the day's plans, the last closed meetings and a search over meetings.
import { ArrowRight, ChevronRight, Plus, Search, Trash2, X } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { SketchRule } from '../../components/SketchPieces';
import { useSettledText } from '../../hooks/useSettledText';
import { invoke } from '../../ipc';
import type { MeetingPrepSummary, SessionInfo } from '../../ipc-types';
import {
  closedMinutes, dayLabel, headline, LATER_SHOWN, laterCaption, liveSession, orderPreps, plainHit, planningDay, prepMatches,
  recentCaption, recentlyClosed, scheduledStart, scheduleLabel, upNextCaption, type SearchHit,
} from './homeModel';
import { timeOrNow } from './timeText';
import { counted, meetingLength, meetingTitle } from '../../text';

export const CLOCK_RENEW_MS = 30_000;
export const HOME_SEARCH_SETTLE_MS = 250;

export interface TodayHomeProps {
  onNewMeeting: () => void;
  onPrepMeeting: (prepId: string) => void;
  onOpenSession: (sessionId: string) => void;
  onReturnToSession?: (sessionId: string) => void;
  onOpenSettings?: () => void;
  onDeletePrep?: (prepId: string) => Promise<boolean>;
  refreshKey: number;
}

// The plain search's sessions become hits when the semantic search fails or finds nothing.
export async function searchMeetings(query: string, now: () => number): Promise<SearchHit[]> {
  const semantic = await invoke('search_semantic', { query }).catch(() => []);
  if (Array.isArray(semantic) && semantic.length > 0) {
    return semantic.map((h) => ({ session_id: h.session_id, title: h.title ?? '', snippet: h.snippet ?? '' }));
  }
  const found = await invoke('search_sessions', { query }).catch(() => [] as SessionInfo[]);
  return found.map((s) => plainHit(s, now()));
}

function useClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), CLOCK_RENEW_MS);
    return () => window.clearInterval(timer);
  }, []);
  return now;
}

function PrepButtons({ prep, onOpen, onDelete }: { prep: MeetingPrepSummary; onOpen: () => void; onDelete?: () => void }) {
  return (
    <div className="flex shrink-0 items-center gap-1">
      {onDelete && (
        <button type="button" title="Delete upcoming meeting" aria-label="Delete upcoming meeting" onClick={onDelete}
          className="rounded-md p-2 text-[var(--text-tertiary)] hover:text-[var(--danger-text)]">
          <Trash2 size={15} />
        </button>
      )}
      <button type="button" title="Open meeting" aria-label={`Open meeting ${meetingTitle(prep.title)}`} onClick={onOpen}
        className="rounded-md p-2 text-[var(--text-secondary)] hover:text-[var(--accent-text)]">
        <ArrowRight size={16} />
      </button>
    </div>
  );
}

export function TodayHome({
  onNewMeeting, onPrepMeeting, onOpenSession, onReturnToSession, onOpenSettings, onDeletePrep, refreshKey,
}: TodayHomeProps) {
  const now = useClock();
  const [preps, setPreps] = useState<MeetingPrepSummary[]>([]);
  const [sessions, setSessions] = useState<SessionInfo[]>([]);
  const [loading, setLoading] = useState(true);
  const [text, setText] = useState('');
  const [searchOpen, setSearchOpen] = useState(false);
  const [searching, setSearching] = useState(false);
  const [hits, setHits] = useState<SearchHit[]>([]);
  const query = useSettledText(text, HOME_SEARCH_SETTLE_MS);
  const searchSeq = useRef(0);
  const inputRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let live = true;
    void Promise.all([
      invoke('list_meeting_preps').catch(() => [] as MeetingPrepSummary[]),
      invoke('get_sessions').catch(() => [] as unknown[]),
    ]).then(([p, s]) => {
      if (!live) return;
      setPreps((p ?? []).filter((x) => x.status === 'prep'));
      setSessions((s ?? []) as SessionInfo[]);
      setLoading(false);
    });
    return () => {
      live = false;
    };
  }, [refreshKey]);

  useEffect(() => {
    const seq = ++searchSeq.current;
    if (query === '') {
      setHits([]);
      setSearching(false);
      return;
    }
    setSearching(true);
    void searchMeetings(query, Date.now).then((found) => {
      if (seq !== searchSeq.current) return;
      setHits(found);
      setSearching(false);
    });
  }, [query]);

  useEffect(() => {
    if (searchOpen) inputRef.current?.focus();
  }, [searchOpen]);
  // A newer search's answer wins; an answer after the view went is dropped.
  useEffect(() => () => void ++searchSeq.current, []);

  const day = useMemo(() => planningDay(preps, now), [preps, now]);
  const live = liveSession(sessions, now);
  const recent = recentlyClosed(sessions, now);
  const upNext = day.shown[0];
  const later = day.shown.slice(1, 1 + LATER_SHOWN);
  const typed = text.trim();
  const matches = query === '' ? [] : prepMatches(orderPreps(preps, now), query);
  const searchShown = searchOpen || text !== '';

  const deletePrep = onDeletePrep
    ? async (id: string) => {
        if (await onDeletePrep(id)) setPreps((list) => list.filter((p) => p.id !== id));
      }
    : undefined;
  const openLive = (id: string) => (onReturnToSession ?? onOpenSession)(id);

  return (
    <section className="h-full min-w-0 flex-1 overflow-y-auto" aria-label="Today">
      <div className="mx-auto flex max-w-[1024px] flex-col gap-8 px-8 py-10">
        <header className="flex items-start justify-between gap-4">
          <div>
            <div className="t-caption">
              {new Date(now).toLocaleDateString('en-US', { weekday: 'long', month: 'long', day: 'numeric' })}
            </div>
            <h1 className="t-h1 mt-2">{headline(now, day.shown.length, live !== null)}</h1>
            <SketchRule width={320} height={8} seed={5} stroke="var(--border-default)" className="mt-3" />
          </div>
          <div className="flex shrink-0 items-center gap-2">
            <button type="button" title="Search meetings" aria-label="Search meetings" aria-pressed={searchShown}
              onClick={() => setSearchOpen((open) => !open)}
              className={'flex h-10 w-10 items-center justify-center rounded-lg border border-[var(--border-default)] ' +
                (searchShown ? 'text-[var(--accent-text)]' : 'text-[var(--text-secondary)]')}>
              <Search size={16} />
            </button>
            <button type="button" onClick={onNewMeeting}
              className="flex shrink-0 items-center gap-1.5 whitespace-nowrap rounded-lg bg-[var(--accent)] px-3 py-2 text-sm text-white">
              <Plus size={15} />New meeting
            </button>
          </div>
        </header>

        {searchShown && (
          <div className="flex items-center gap-2 rounded-lg border border-[var(--border-default)] px-3 py-2">
            <Search size={15} className="text-[var(--text-tertiary)]" />
            <input ref={inputRef} value={text} onChange={(e) => setText(e.target.value)} placeholder="Search meetings..."
              className="min-w-0 flex-1 bg-transparent text-sm outline-none" />
            {text !== '' && (
              <button type="button" title="Clear search" aria-label="Clear search"
                onClick={() => { setText(''); setSearchOpen(false); }}>
                <X size={14} />
              </button>
            )}
          </div>
        )}

        {typed !== '' && (
          <section aria-label="Search" className="flex flex-col gap-2">
            <div className="t-caption">Search</div>
            <div className="flex items-center gap-2 text-sm text-[var(--text-secondary)]">
              <span>Results for "{query !== '' ? query : typed}"</span>
              {searching && <span role="status" aria-label="Searching" className="h-3 w-3 animate-spin rounded-full border-2 border-[var(--border-default)] border-t-[var(--accent)]" />}
            </div>
            {!searching && matches.length === 0 && hits.length === 0 ? (
              <p className="text-sm text-[var(--text-tertiary)]">No matching meetings yet.</p>
            ) : (
              <ul className="flex flex-col gap-1">
                {matches.map((p) => (
                  <li key={`prep-${p.id}`} className="flex items-center gap-2 rounded-lg px-3 py-2 hover:bg-[var(--bg-raised)]">
                    <button type="button" className="min-w-0 flex-1 text-left" onClick={() => onPrepMeeting(p.id)}>
                      <div className="truncate text-sm">{meetingTitle(p.title)}</div>
                      <div className="text-xs text-[var(--text-tertiary)]">{scheduleLabel(p, now)}</div>
                    </button>
                    {deletePrep && (
                      <button type="button" title="Delete upcoming meeting" aria-label="Delete upcoming meeting"
                        onClick={() => void deletePrep(p.id)}>
                        <Trash2 size={14} />
                      </button>
                    )}
                  </li>
                ))}
                {hits.map((h) => (
                  <li key={`hit-${h.session_id}`}>
                    <button type="button" onClick={() => onOpenSession(h.session_id)}
                      className="w-full rounded-lg px-3 py-2 text-left hover:bg-[var(--bg-raised)]">
                      <div className="truncate text-sm">{meetingTitle(h.title)}</div>
                      <div className="line-clamp-2 text-xs text-[var(--text-tertiary)]">{h.snippet}</div>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </section>
        )}

        <section aria-label="Up next" className="flex flex-col gap-3">
          <div className="flex items-baseline justify-between">
            <span className="t-caption">{upNextCaption(day.title)}</span>
            <span className="text-xs text-[var(--text-tertiary)]">{day.shown.length} planned</span>
          </div>
          {loading ? (
            <div data-testid="up-next-placeholder" className="shimmer h-28 rounded-xl" />
          ) : live ? (
            <button type="button" onClick={() => openLive(live.id)}
              className="recording-ambient glass-card flex flex-col gap-1 rounded-xl border-l-4 border-l-[var(--danger)] p-5 text-left">
              <span className="flex items-center gap-2">
                <span className="h-2 w-2 animate-pulse rounded-full bg-[var(--danger)]" />
                <span className="t-caption">Recording · live</span>
              </span>
              <span className="t-h2">{live.title || 'In progress'}</span>
              <span className="text-sm text-[var(--text-secondary)]">
                {meetingLength((now - timeOrNow(live.started_at, now)) / 1000)} · {counted(live.total_segments, 'segment')}
              </span>
            </button>
          ) : upNext ? (
            <div className="glass-card flex items-center gap-4 rounded-xl border-l-4 border-l-[var(--accent)] p-5">
              <button type="button" className="min-w-0 flex-1 text-left" onClick={() => onPrepMeeting(upNext.id)}>
                <div className="t-caption">{scheduledStart(upNext) !== null ? 'Up next' : 'Plan'}</div>
                <div className="t-h2 mt-1">{meetingTitle(upNext.title)}</div>
                <div className="mt-1 text-sm text-[var(--text-secondary)]">{scheduleLabel(upNext, now)}</div>
                <div className="mt-2 text-sm text-[var(--text-tertiary)]">
                  Open the brief — or jump straight to recording when you're ready to walk in.
                </div>
              </button>
              <PrepButtons prep={upNext} onOpen={() => onPrepMeeting(upNext.id)}
                onDelete={deletePrep ? () => void deletePrep(upNext.id) : undefined} />
            </div>
          ) : (
            <div className="glass-card flex flex-col gap-2 rounded-xl p-5">
              <div className="t-h2">No meetings planned.</div>
              <p className="text-sm text-[var(--text-secondary)]">
                Connect accounts in Settings so prep appears automatically, or plan one manually.
              </p>
              <div className="mt-2 flex gap-2">
                {onOpenSettings && (
                  <button type="button" onClick={onOpenSettings} className="rounded-lg border border-[var(--border-default)] px-3 py-1.5 text-sm">
                    Accounts &amp; Integrations
                  </button>
                )}
                <button type="button" onClick={onNewMeeting} className="rounded-lg bg-[var(--accent)] px-3 py-1.5 text-sm text-white">
                  Plan a meeting
                </button>
              </div>
            </div>
          )}
        </section>

        {later.length > 0 && (
          <section aria-label="Later" className="flex flex-col gap-3">
            <span className="t-caption">{laterCaption(day.title)}</span>
            <div className="grid gap-3 md:grid-cols-2">
              {later.map((p) => (
                <div key={p.id} className="glass-card flex items-center gap-3 rounded-xl p-4">
                  <button type="button" className="min-w-0 flex-1 text-left" onClick={() => onPrepMeeting(p.id)}>
                    <div className="truncate">{meetingTitle(p.title)}</div>
                    <div className="text-xs text-[var(--text-tertiary)]">{scheduleLabel(p, now)}</div>
                  </button>
                  <PrepButtons prep={p} onOpen={() => onPrepMeeting(p.id)} onDelete={deletePrep ? () => void deletePrep(p.id) : undefined} />
                </div>
              ))}
            </div>
          </section>
        )}

        {recent.length > 0 && (
          <section aria-label="Recently closed" className="flex flex-col gap-3">
            <div className="flex items-baseline justify-between">
              <span className="t-caption">{recentCaption(recent.length)}</span>
              <span className="text-xs text-[var(--text-tertiary)]">most recent</span>
            </div>
            <ul className="divide-y divide-[var(--border-default)] rounded-xl border border-[var(--border-default)]">
              {recent.map((s) => {
                const start = timeOrNow(s.started_at, now);
                return (
                  <li key={s.id}>
                    <button type="button" onClick={() => onOpenSession(s.id)} className="flex w-full items-center gap-4 px-4 py-3 text-left hover:bg-[var(--bg-raised)]">
                      <span className="w-[86px] shrink-0 text-xs">
                        <span className="block" title={new Date(start).toLocaleString()}>{dayLabel(start, now)}</span>
                        <span className="block text-[var(--text-tertiary)]">{closedMinutes(s, now)}</span>
                      </span>
                      <span className="min-w-0 flex-1 truncate">
                        {meetingTitle(s.title)} <span className="text-[var(--text-tertiary)]">· {counted(s.total_segments, 'segment')}</span>
                      </span>
                      <ChevronRight size={16} className="text-[var(--text-tertiary)]" />
                    </button>
                  </li>
                );
              })}
            </ul>
          </section>
        )}
      </div>
    </section>
  );
}
