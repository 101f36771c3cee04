// The left column of the meetings view: the user's meetings newest first with a search, the
// streams that hold meetings, the upcoming preps, and the archived meetings with a restore.
// Every change it asks for goes through the actions it is given.
import { motion } from 'framer-motion';
import { ChevronDown, ChevronRight, FileText, Mic, PanelLeftClose, Plus, Search, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { ContextMenu, type ContextMenuItem } from '../../components/ContextMenu';
import { useSettledText } from '../../hooks/useSettledText';
import { invoke } from '../../ipc';
import type { ArchivedSession, MeetingPrepSummary, MeetingStream, SessionInfo } from '../../ipc-types';
import { LIST_SHOWN, listDateLabel, listedSessions, loadSessionList } from './listModel';
import { sessionLength, timeOrNow } from './timeText';
import { logFailed } from '../../logFailed';
import { meetingTitle } from '../../text';

export const LIST_SEARCH_SETTLE_MS = 300;
const kLift = { type: 'spring', stiffness: 400, damping: 25 } as const;

export interface MeetingListColumnProps {
  selectedId: string | null;
  onSelect: (sessionId: string, title: string) => void;
  onDelete: (sessionId: string) => void;
  onRename: (sessionId: string, title: string) => void;
  onNewMeeting: () => void;
  onPrepMeeting: (prepId: string) => void;
  onDeletePrep?: (prepId: string) => void;
  onContinueMeeting?: (sessionId: string) => void;
  onNewMeetingInStream?: (streamId: string) => void;
  refreshKey: number;
  onCollapse?: () => void;
}

interface MenuState {
  x: number;
  y: number;
  session: SessionInfo;
}

function StreamRows({ stream, selectedId, onSelect, onNew }: {
  stream: MeetingStream;
  selectedId: string | null;
  onSelect: (id: string, title: string) => void;
  onNew?: (streamId: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const [rows, setRows] = useState<SessionInfo[]>([]);
  const toggle = () => {
    const next = !open;
    setOpen(next);
    if (!next) return;
    setRows([]);
    invoke('get_stream_sessions', { streamId: stream.id })
      .then((list) => setRows(list ?? []))
      .catch(() => setRows([]));
  };
  const now = Date.now();
  return (
    <div>
      <div className="flex items-center">
        <button type="button" onClick={toggle} aria-expanded={open}
          className="flex min-w-0 flex-1 items-center gap-1.5 rounded-md px-2 py-1.5 text-left text-sm hover:bg-[var(--bg-raised)]">
          {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
          <span className="min-w-0 flex-1 truncate">{stream.name}</span>
          <span className="text-xs text-[var(--text-tertiary)]">{stream.session_count}</span>
        </button>
        {onNew && (
          <button type="button" title="New meeting in this stream" aria-label="New meeting in this stream"
            onClick={() => onNew(stream.id)} className="rounded p-1 text-[var(--text-tertiary)] hover:text-[var(--accent-text)]">
            <Plus size={13} />
          </button>
        )}
      </div>
      {open && (
        <div className="ml-4 flex flex-col border-l border-[var(--border-default)] pl-2">
          {rows.map((s) => (
            <button key={s.id} type="button" onClick={() => onSelect(s.id, meetingTitle(s.title))}
              className={'rounded-md px-2 py-1 text-left text-sm ' + (s.id === selectedId ? 'bg-[var(--accent-muted)]' : 'hover:bg-[var(--bg-raised)]')}>
              <div className="truncate">{meetingTitle(s.title)}</div>
              <div className="text-xs text-[var(--text-tertiary)]">{listDateLabel(timeOrNow(s.started_at, now), now)}</div>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function MeetingListColumn({
  selectedId, onSelect, onDelete, onRename, onNewMeeting, onPrepMeeting, onDeletePrep, onContinueMeeting,
  onNewMeetingInStream, refreshKey, onCollapse,
}: MeetingListColumnProps) {
  const [sessions, setSessions] = useState<SessionInfo[]>([]);
  const [firstLoad, setFirstLoad] = useState(true);
  const [text, setText] = useState('');
  const query = useSettledText(text, LIST_SEARCH_SETTLE_MS);
  const [preps, setPreps] = useState<MeetingPrepSummary[]>([]);
  const [streams, setStreams] = useState<MeetingStream[]>([]);
  const [archivedCount, setArchivedCount] = useState(0);
  const [archivedOpen, setArchivedOpen] = useState(false);
  const [archived, setArchived] = useState<ArchivedSession[]>([]);
  const [showOlder, setShowOlder] = useState(false);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const loadSeq = useRef(0);
  const queryRef = useRef(query);
  queryRef.current = query;

  const loadSessions = useCallback(async (q: string) => {
    const seq = ++loadSeq.current;
    try {
      const list = await loadSessionList(q, invoke);
      if (seq === loadSeq.current) setSessions(list ?? []);
    } catch (err) {
      console.error('Failed to load sessions:', err);
    } finally {
      if (seq === loadSeq.current) setFirstLoad(false);
    }
  }, []);

  useEffect(() => {
    void loadSessions(query);
  }, [query, refreshKey, loadSessions]);

  useEffect(() => {
    let live = true;
    invoke('list_meeting_preps')
      .then((list) => live && setPreps((list ?? []).filter((p) => p.status === 'prep')))
      .catch(logFailed('list_meeting_preps'));
    invoke('list_meeting_streams')
      .then((list) => live && setStreams(list ?? []))
      .catch(logFailed('list_meeting_streams'));
    invoke('get_archived_count')
      .then((n) => live && setArchivedCount(Number(n) || 0))
      .catch(logFailed('get_archived_count'));
    return () => {
      live = false;
    };
  }, [refreshKey]);
  // A session load that lands after the column went is dropped.
  useEffect(() => () => void ++loadSeq.current, []);

  const loadArchived = () => invoke('get_archived_sessions').catch(logFailed('get_archived_sessions', [] as ArchivedSession[]));

  const toggleArchived = async () => {
    if (archivedOpen) {
      setArchivedOpen(false);
      return;
    }
    setArchived((await loadArchived()) ?? []);
    setArchivedOpen(true);
  };

  const restore = async (id: string) => {
    await invoke('unarchive_session', { sessionId: id }).catch(logFailed('unarchive_session'));
    const rows = (await loadArchived()) ?? [];
    setArchived(rows);
    setArchivedCount(rows.length);
    void loadSessions(queryRef.current);
  };

  const searching = query !== '';
  const { listed, ungroupedCount, hidden } = listedSessions(sessions, searching, showOlder);
  const shownStreams = streams.filter((s) => s.session_count > 0);
  const now = Date.now();

  const menuItems = (s: SessionInfo): ContextMenuItem[] => {
    const items: ContextMenuItem[] = [];
    if (onContinueMeeting) {
      items.push({ label: s.ended_at ? 'Continue Meeting' : 'Return Live', onClick: () => onContinueMeeting(s.id) });
    }
    items.push({ label: 'Rename', onClick: () => onRename(s.id, s.title || '') });
    items.push({ label: 'Delete', danger: true, divider: true, onClick: () => onDelete(s.id) });
    return items;
  };

  return (
    <div className="flex h-full min-h-0 flex-col" aria-label="Meeting list">
      <header className="flex h-[44px] shrink-0 items-center gap-2 px-3">
        <span className="flex-1 text-sm font-semibold">Meetings</span>
        <button type="button" title="New meeting" aria-label="New meeting" onClick={onNewMeeting}
          className="flex h-6 w-6 items-center justify-center rounded-md bg-[var(--accent)] text-white">
          <Plus size={14} />
        </button>
        {onCollapse && (
          <button type="button" title="Hide meeting list" aria-label="Hide meeting list" onClick={onCollapse}
            className="rounded-md p-1 text-[var(--text-tertiary)]">
            <PanelLeftClose size={15} />
          </button>
        )}
      </header>
      <div className="mx-3 mb-2 flex items-center gap-2 rounded-md border border-[var(--border-default)] px-2 py-1">
        <Search size={13} className="text-[var(--text-tertiary)]" />
        <input value={text} onChange={(e) => setText(e.target.value)} placeholder="Search meetings..."
          className="min-w-0 flex-1 bg-transparent text-sm outline-none" />
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-2">
        {firstLoad ? (
          <div role="status" aria-label="Loading meetings" className="mx-auto mt-6 h-5 w-5 animate-spin rounded-full border-2 border-[var(--border-default)] border-t-[var(--accent)]" />
        ) : sessions.length === 0 && streams.length === 0 ? (
          <p className="mt-6 text-center text-sm text-[var(--text-tertiary)]">{text !== '' ? 'No results' : 'No meetings yet'}</p>
        ) : (
          <div className="flex flex-col gap-1">
            {shownStreams.map((s) => (
              <StreamRows key={s.id} stream={s} selectedId={selectedId} onSelect={onSelect} onNew={onNewMeetingInStream} />
            ))}
            {streams.length > 0 && listed.length > 0 && <div className="t-caption mt-2 px-2">Ungrouped</div>}
            {listed.map((s) => {
              const title = meetingTitle(s.title);
              const duration = sessionLength(s, now);
              return (
                <motion.div
                  key={s.id}
                  role="button"
                  tabIndex={0}
                  aria-current={s.id === selectedId ? 'true' : undefined}
                  whileHover={{ y: -1 }}
                  transition={kLift}
                  onClick={() => onSelect(s.id, title)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' || e.key === ' ') {
                      e.preventDefault();
                      onSelect(s.id, title);
                    }
                  }}
                  onContextMenu={(e) => {
                    e.preventDefault();
                    onSelect(s.id, title);
                    setMenu({ x: e.clientX, y: e.clientY, session: s });
                  }}
                  className={'cursor-pointer rounded-lg px-2.5 py-2 ' +
                    (s.id === selectedId ? 'bg-[var(--accent-muted)]' : 'hover:bg-[var(--bg-raised)]')}
                >
                  <div className="truncate text-sm">{title}</div>
                  <div className="flex items-center gap-2 text-xs text-[var(--text-tertiary)]">
                    <span>{listDateLabel(timeOrNow(s.started_at, now), now)}</span>
                    {duration && <span>{duration}</span>}
                    {onContinueMeeting && (
                      <button type="button" onClick={(e) => { e.stopPropagation(); onContinueMeeting(s.id); }}
                        className="ml-auto flex items-center gap-1 rounded px-1.5 text-[var(--accent-text)] hover:bg-[var(--accent-muted)]">
                        <Mic size={11} />{s.ended_at ? 'Continue' : 'Live'}
                      </button>
                    )}
                  </div>
                </motion.div>
              );
            })}
            {!searching && ungroupedCount > LIST_SHOWN && (
              <button type="button" onClick={() => setShowOlder((v) => !v)}
                className="mt-1 rounded-md px-2 py-1 text-left text-xs text-[var(--text-secondary)] hover:bg-[var(--bg-raised)]">
                {showOlder ? 'Show fewer' : `Show older (${hidden})`}
              </button>
            )}
          </div>
        )}
      </div>
      {preps.length > 0 && (
        <div className="shrink-0 border-t border-[var(--border-default)] px-2 py-2">
          <div className="t-caption px-2 pb-1">Upcoming</div>
          {preps.map((p) => (
            <div key={p.id} className="flex items-center">
              <button type="button" onClick={() => onPrepMeeting(p.id)}
                className="flex min-w-0 flex-1 items-center gap-1.5 rounded-md px-2 py-1 text-left text-sm hover:bg-[var(--bg-raised)]">
                <FileText size={13} className="shrink-0" />
                <span className="truncate">{meetingTitle(p.title)}</span>
              </button>
              {onDeletePrep && (
                <button type="button" title="Delete upcoming meeting" aria-label="Delete upcoming meeting"
                  onClick={() => onDeletePrep(p.id)} className="rounded p-1 text-[var(--text-tertiary)] hover:text-[var(--danger-text)]">
                  <Trash2 size={13} />
                </button>
              )}
            </div>
          ))}
        </div>
      )}
      {archivedCount > 0 && (
        <div className="shrink-0 border-t border-[var(--border-default)] px-3 py-2 text-xs">
          <button type="button" onClick={() => void toggleArchived()} className="text-[var(--text-secondary)] underline-offset-2 hover:underline">
            {archivedOpen ? `Hide ${archivedCount} archived` : `Show ${archivedCount} archived`}
          </button>
          {archivedOpen && (
            <ul className="mt-1 flex flex-col gap-1">
              {archived.map((a) => (
                <li key={a.id} className="flex items-center gap-2 opacity-50">
                  <span className="min-w-0 flex-1 truncate">{meetingTitle(a.title)}</span>
                  <span className="text-[var(--text-tertiary)]">{a.archive_reason || 'archived'}</span>
                  <button type="button" onClick={() => void restore(a.id)} className="text-[var(--accent-text)] hover:underline">Restore</button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menuItems(menu.session)} onClose={() => setMenu(null)} />}
    </div>
  );
}
