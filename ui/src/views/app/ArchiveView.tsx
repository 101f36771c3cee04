// The "archive" view: the scheduler's header with its two tabs, then the calendar or the list.
import { CalendarDays, List } from 'lucide-react';
import { MeetingCalendarView } from '../meetings/MeetingCalendarView';
import { MeetingsArchiveList } from '../meetings/MeetingsArchiveList';

export type ArchiveTab = 'calendar' | 'list';

export interface ArchiveViewProps {
  tab: ArchiveTab;
  onTabChange: (tab: ArchiveTab) => void;
  onNewMeeting: () => void;
  onPrepMeeting: (prepId: string) => void;
  onOpenSession: (sessionId: string, title?: string) => void;
  onOpenSettings: () => void;
}

const kTabs = [
  { tab: 'calendar' as const, label: 'Calendar', icon: CalendarDays },
  { tab: 'list' as const, label: 'Archive', icon: List },
];

export function ArchiveView({ tab, onTabChange, onNewMeeting, onPrepMeeting, onOpenSession, onOpenSettings }: ArchiveViewProps) {
  return (
    <div className="flex h-full min-w-0 flex-1 flex-col">
      <header className="flex items-center justify-between border-b border-[var(--border-default)] px-6 py-3">
        <span className="t-caption">Meetings &amp; Scheduler</span>
        <div role="tablist" className="flex rounded-lg border border-[var(--border-default)] p-0.5">
          {kTabs.map(({ tab: t, label, icon: Icon }) => (
            <button
              key={t}
              type="button"
              role="tab"
              aria-selected={tab === t}
              onClick={() => onTabChange(t)}
              className={
                'flex items-center gap-1.5 rounded-md px-3 py-1 text-sm ' +
                (tab === t ? 'bg-[var(--accent)] text-white' : 'text-[var(--text-secondary)]')
              }
            >
              <Icon size={14} />
              {label}
            </button>
          ))}
        </div>
      </header>
      <div className="min-h-0 flex-1 overflow-auto">
        {tab === 'calendar' ? (
          <MeetingCalendarView
            onNewMeeting={onNewMeeting}
            onPrepMeeting={onPrepMeeting}
            onOpenSession={(id) => onOpenSession(id)}
            onOpenSettings={onOpenSettings}
          />
        ) : (
          <MeetingsArchiveList onOpenSession={onOpenSession} onPrepMeeting={onPrepMeeting} onNewMeeting={onNewMeeting} />
        )}
      </div>
    </div>
  );
}
