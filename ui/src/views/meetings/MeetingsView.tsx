// The "meetings" view: the resizable meeting list on the left; on the right the selected
// meeting's detail, or the day's home when nothing is selected.
import { ChevronRight } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type MouseEvent as PointerPress } from 'react';
import { invoke } from '../../ipc';
import { FailureNote } from '../../components/FailureNote';
import { useActionFailure } from '../../hooks/useActionFailure';
import { MeetingDetailView } from './MeetingDetailView';
import { MeetingListColumn } from './MeetingListColumn';
import { TodayHome } from './TodayHome';

export const COLUMN_MIN_PX = 180;
export const COLUMN_MAX_PX = 500;
export const COLUMN_START_PX = 260;

export interface MeetingsViewProps {
  onNewMeeting: () => void;
  onPrepMeeting: (prepId: string) => void;
  onSessionSelect: (sessionId?: string, title?: string) => void;
  // Both reject with the core's reason when they fail; the view shows it where it was asked for.
  onContinueMeeting: (sessionId: string) => void | Promise<unknown>;
  onNewMeetingInStream: (streamId: string) => void | Promise<unknown>;
  onOpenSettings: () => void;
  initialSessionId?: string;
}

export function clampColumn(width: number): number {
  return Math.min(COLUMN_MAX_PX, Math.max(COLUMN_MIN_PX, width));
}

// What the home and a meeting's detail need beside the list to be read: below it the list
// starts folded (in the window's default size with the chat panel open, 250 px were left).
export const DETAIL_MIN_PX = 440;

// Whether the list column is folded: the user's own choice once made, else whether the view
// lacks room for the list and the pane beside it (an unmeasured view has room).
export function listFolded(choice: boolean | null, viewWidth: number | null, columnWidth: number): boolean {
  if (choice !== null) return choice;
  return viewWidth !== null && viewWidth - columnWidth < DETAIL_MIN_PX;
}

export function MeetingsView({
  onNewMeeting, onPrepMeeting, onSessionSelect, onContinueMeeting, onNewMeetingInStream, onOpenSettings, initialSessionId,
}: MeetingsViewProps) {
  const [selected, setSelected] = useState<string | null>(initialSessionId ?? null);
  const [refreshKey, setRefreshKey] = useState(0);
  const [folding, setCollapsed] = useState<boolean | null>(null);
  const [viewWidth, setViewWidth] = useState<number | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(COLUMN_START_PX);
  const selectedRef = useRef(selected);
  selectedRef.current = selected;
  const dragEnd = useRef<(() => void) | null>(null);

  useEffect(() => {
    if (initialSessionId && initialSessionId !== selectedRef.current) setSelected(initialSessionId);
  }, [initialSessionId]);
  useEffect(() => () => dragEnd.current?.(), []);
  useEffect(() => {
    const el = root.current;
    if (!el || typeof ResizeObserver === 'undefined') return undefined;
    const watch = new ResizeObserver(() => setViewWidth(el.getBoundingClientRect().width));
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  const collapsed = listFolded(folding, viewWidth, width);

  const select = useCallback(
    (id: string, title: string) => {
      setSelected(id);
      onSessionSelect(id, title);
    },
    [onSessionSelect],
  );

  // What an action asked for in the list, and in the pane beside it, answered when it failed.
  const listFailure = useActionFailure();
  const paneFailure = useActionFailure();

  const deleteSession = (id: string) =>
    listFailure.attempt('Failed to delete session:', async () => {
      await invoke('delete_session', { sessionId: id });
      if (selectedRef.current === id) setSelected(null);
      setRefreshKey((k) => k + 1);
    });

  const deletePrep = (failure: typeof listFailure) => (id: string) =>
    failure.attempt('Failed to delete meeting prep:', async () => {
      await invoke('delete_meeting_prep', { id });
      setRefreshKey((k) => k + 1);
    });

  // A failure said of one meeting is not true of the next one opened.
  const clearPane = paneFailure.clear;
  useEffect(() => clearPane(), [selected, clearPane]);

  // The root logs the failure itself ("Failed to continue meeting:").
  const quiet = (failure: typeof listFailure, call: () => void | Promise<unknown>) => {
    failure.clear();
    void Promise.resolve(call()).catch(failure.show);
  };

  const startDrag = (e: PointerPress) => {
    e.preventDefault();
    const x0 = e.clientX;
    const w0 = width;
    const move = (m: MouseEvent) => setWidth(clampColumn(w0 + m.clientX - x0));
    const up = () => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      dragEnd.current = null;
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
    dragEnd.current = up;
  };

  const back = () => {
    setSelected(null);
    onSessionSelect(undefined);
  };

  return (
    <div ref={root} className="flex h-full min-w-0 flex-1">
      {collapsed ? (
        <div className="flex w-[32px] shrink-0 justify-center border-r border-[var(--border-default)] pt-3">
          <button type="button" title="Show meeting list" aria-label="Show meeting list" onClick={() => setCollapsed(false)}>
            <ChevronRight size={16} />
          </button>
        </div>
      ) : (
        <div className="relative flex shrink-0 flex-col border-r border-[var(--border-default)]" style={{ width }} data-testid="meeting-list-column">
          <FailureNote text={listFailure.text} className="mx-2 mt-2" />
          <div className="min-h-0 flex-1">
            <MeetingListColumn
              selectedId={selected}
              onSelect={select}
              onDelete={(id) => void deleteSession(id)}
              onRename={(id) => setSelected(id)}
              onNewMeeting={onNewMeeting}
              onPrepMeeting={onPrepMeeting}
              onDeletePrep={(id) => void deletePrep(listFailure)(id)}
              onContinueMeeting={(id) => quiet(listFailure, () => onContinueMeeting(id))}
              onNewMeetingInStream={(id) => quiet(listFailure, () => onNewMeetingInStream(id))}
              refreshKey={refreshKey}
              onCollapse={() => setCollapsed(true)}
            />
          </div>
          <div
            data-testid="column-resize-handle"
            onMouseDown={startDrag}
            className="absolute right-0 top-0 h-full w-[4px] cursor-col-resize hover:bg-[var(--accent-muted)]"
          />
        </div>
      )}
      <div className="flex min-w-0 flex-1 flex-col">
        <FailureNote text={paneFailure.text} className="mx-6 mt-3" />
        <div className="flex min-h-0 min-w-0 flex-1">
          {selected ? (
            <MeetingDetailView key={selected} sessionId={selected} onBack={back}
              onContinueMeeting={(id) => quiet(paneFailure, () => onContinueMeeting(id))} />
          ) : (
            <TodayHome
              onNewMeeting={onNewMeeting}
              onPrepMeeting={onPrepMeeting}
              onOpenSession={(id) => select(id, '')}
              onReturnToSession={(id) => quiet(paneFailure, () => onContinueMeeting(id))}
              onOpenSettings={onOpenSettings}
              onDeletePrep={deletePrep(paneFailure)}
              refreshKey={refreshKey}
            />
          )}
        </div>
      </div>
    </div>
  );
}
