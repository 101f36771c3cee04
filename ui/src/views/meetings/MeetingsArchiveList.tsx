// The "Archive" tab: every recorded and every planned meeting, newest first under day captions,
// with a line saying how much has been recorded.
import { ChevronRight, Plus } from 'lucide-react';
import { useEffect, useState } from 'react';
import { SketchRule } from '../../components/SketchPieces';
import { invoke } from '../../ipc';
import type { MeetingPrepSummary, SessionInfo } from '../../ipc-types';
import { archiveGroups, MONOGRAM_FILLS, summaryLine, type ArchiveRow } from './archiveModel';

export interface MeetingsArchiveListProps {
  onOpenSession: (sessionId: string, title?: string) => void;
  onPrepMeeting: (prepId: string) => void;
  onNewMeeting: () => void;
}

const kFilters = ['All', '1:1s', 'Customer', 'Internal'];

function Row({ row, marked, onPress }: { row: ArchiveRow; marked: boolean; onPress: () => void }) {
  return (
    <button type="button" onClick={onPress} data-testid="archive-row"
      className={'flex w-full items-center gap-3 rounded-lg px-3 py-2.5 text-left hover:bg-[var(--bg-raised)] ' +
        (marked ? 'border-l-[3px] border-l-[var(--accent)]' : '')}>
      <span className="w-[48px] shrink-0 text-sm tabular-nums text-[var(--text-secondary)]">{row.time}</span>
      <span className="min-w-0 flex-1">
        <span className="block truncate font-[family-name:var(--font-serif)]">{row.title}</span>
        {row.tags.length > 0 && <span className="block text-xs text-[var(--text-tertiary)]">{row.tags.join(' · ')}</span>}
      </span>
      {row.status && (
        <span className="rounded-full border px-2 py-0.5 text-[11px]"
          style={{ color: row.status.colour, borderColor: row.status.colour, background: `color-mix(in srgb, ${row.status.colour} 12%, transparent)` }}>
          {row.status.label}
        </span>
      )}
      {row.attendees.length > 0 && (
        <span className="flex" role="img" aria-label={`Attendees: ${row.attendees.map((a) => a.name).join(', ')}`}>
          {row.attendees.map((a, k) => (
            <span key={k} data-monogram title={a.name}
              className="flex h-[22px] w-[22px] items-center justify-center rounded-full border text-[9px] font-semibold"
              style={{ marginLeft: k === 0 ? 0 : -6, background: MONOGRAM_FILLS[k % MONOGRAM_FILLS.length], color: 'var(--bg-base)', borderColor: 'var(--bg-base)' }}>
              {a.initials}
            </span>
          ))}
        </span>
      )}
      {row.extraCount > 0 && <span className="text-xs text-[var(--text-tertiary)]">+{row.extraCount}</span>}
      <ChevronRight size={15} className="text-[var(--text-tertiary)]" />
    </button>
  );
}

export function MeetingsArchiveList({ onOpenSession, onPrepMeeting, onNewMeeting }: MeetingsArchiveListProps) {
  const [sessions, setSessions] = useState<SessionInfo[]>([]);
  const [preps, setPreps] = useState<MeetingPrepSummary[]>([]);
  const [loading, setLoading] = useState(true);
  const [marked, setMarked] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    void Promise.all([
      invoke('get_sessions').catch(() => [] as unknown[]),
      invoke('list_meeting_preps').catch(() => [] as MeetingPrepSummary[]),
    ]).then(([s, p]) => {
      if (!live) return;
      setSessions((s ?? []) as SessionInfo[]);
      setPreps((p ?? []).filter((x) => x.status === 'prep'));
      setLoading(false);
    });
    return () => {
      live = false;
    };
  }, []);

  const now = Date.now();
  const groups = archiveGroups(preps, sessions, now);
  const press = (row: ArchiveRow) => {
    setMarked(`${row.kind}:${row.id}`);
    if (row.kind === 'prep') onPrepMeeting(row.id);
    else onOpenSession(row.id, row.title);
  };

  return (
    <div className="h-full overflow-y-auto">
      <div className="mx-auto flex max-w-[1024px] flex-col gap-6 px-8 py-8">
        <header className="flex items-start justify-between gap-4">
          <div>
            <div className="t-caption">Meetings · all time</div>
            <h1 className="t-h2 mt-2">{loading ? 'Loading meetings...' : summaryLine(sessions, preps.length, now)}</h1>
            <SketchRule width={280} height={8} seed={9} stroke="var(--border-default)" className="mt-3" />
          </div>
          <div className="flex items-center gap-1.5">
            {kFilters.map((f) => (
              <button key={f} type="button" disabled={f !== 'All'} aria-pressed={f === 'All'} title={f === 'All' ? undefined : 'Coming soon'}
                className={'rounded-full border px-2.5 py-0.5 text-xs ' +
                  (f === 'All' ? 'border-[var(--accent)] text-[var(--accent-text)]' : 'border-[var(--border-default)] opacity-40')}>
                {f}
              </button>
            ))}
            <button type="button" onClick={onNewMeeting} className="ml-2 flex items-center gap-1 rounded-lg bg-[var(--accent)] px-3 py-1.5 text-sm text-white">
              <Plus size={14} />New
            </button>
          </div>
        </header>
        {loading ? (
          <div className="flex flex-col gap-2">
            {Array.from({ length: 6 }, (_, n) => <div key={n} className="shimmer h-[48px] rounded-lg" />)}
          </div>
        ) : groups.length === 0 ? (
          <div className="flex flex-col items-center gap-3 rounded-xl border border-dashed border-[var(--border-default)] p-10 text-center">
            <div className="t-h2">No recordings yet.</div>
            <p className="max-w-md text-sm text-[var(--text-secondary)]">
              Record a meeting or plan one in advance. Qel will save the transcript, the decisions, and your notes — searchable across every conversation.
            </p>
            <button type="button" onClick={onNewMeeting} className="flex items-center gap-1 rounded-lg bg-[var(--accent)] px-3 py-1.5 text-sm text-white">
              <Plus size={14} />Start the first one
            </button>
          </div>
        ) : (
          groups.map((g) => (
            <section key={g.label} aria-label={g.label} className="flex flex-col gap-1">
              <div className="t-caption">{g.label}</div>
              {g.rows.map((row) => (
                <Row key={`${row.kind}:${row.id}`} row={row} marked={marked === `${row.kind}:${row.id}`} onPress={() => press(row)} />
              ))}
            </section>
          ))
        )}
      </div>
    </div>
  );
}
