// The frame around every main view: a narrow rail (Meet Now, then the navigation items) and
// the view beside it. The rail only reports presses; the root decides what they do.
import { BookOpen, CalendarDays, List, Settings, Zap, type LucideIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import { BrandMark } from '../../components/BrandMark';
import type { ViewName } from './rootRules';

const kItems: { view: ViewName; title: string; icon: LucideIcon }[] = [
  { view: 'meetings', title: 'Today', icon: List },
  { view: 'archive', title: 'Meetings', icon: CalendarDays },
  { view: 'notes', title: 'Notes', icon: BookOpen },
  { view: 'activity', title: 'Activity', icon: Zap },
];
const kSettings = { view: 'settings' as const, title: 'Settings', icon: Settings };

export interface AppFrameProps {
  view: ViewName;
  onNavigate: (view: ViewName) => void;
  onMeetNow: () => void;
  isRecording: boolean;
  isBusy: boolean;
  children: ReactNode;
}

export function AppFrame({ view, onNavigate, onMeetNow, isRecording, children }: AppFrameProps) {
  const item = ({ view: target, title, icon: Icon }: (typeof kItems)[number]) => {
    const disabled = isRecording && target !== view;
    return (
      <button
        key={target}
        type="button"
        aria-label={title}
        title={disabled ? 'End the recording first' : title}
        aria-current={target === view ? 'page' : undefined}
        aria-disabled={disabled || undefined}
        onClick={() => {
          if (!disabled) onNavigate(target);
        }}
        className={
          'grid h-9 w-9 place-items-center rounded-lg ' +
          (target === view ? 'bg-[var(--accent-muted)] text-[var(--accent-text)] ' : 'text-[var(--text-secondary)] ') +
          (disabled ? 'cursor-not-allowed opacity-50' : 'hover:bg-[var(--accent-muted)]')
        }
      >
        <Icon size={16} strokeWidth={1.75} />
      </button>
    );
  };
  return (
    <div className="flex h-screen w-full overflow-hidden bg-[var(--bg-base)] text-[var(--text-primary)]">
      <nav aria-label="Main" className="glass-sidebar flex w-12 shrink-0 flex-col items-center gap-1 border-r py-3">
        <button
          type="button"
          aria-label="Meet Now"
          title={isRecording ? 'Recording in progress' : 'Meet Now'}
          onClick={onMeetNow}
          className={
            'grid h-9 w-9 place-items-center rounded-lg ' +
            (isRecording ? 'bg-[var(--danger-muted)]' : 'bg-[var(--accent-muted)] hover:bg-[var(--accent)]')
          }
        >
          {isRecording ? (
            <span className="recording-dot h-2.5 w-2.5 rounded-full bg-[var(--danger)]" />
          ) : (
            <BrandMark size={18} ariaLabel="" />
          )}
        </button>
        <div className="my-1 h-px w-6 bg-[var(--border-default)]" />
        {kItems.map(item)}
        <div className="flex-1" />
        {item(kSettings)}
      </nav>
      <div className="flex min-w-0 flex-1">{children}</div>
    </div>
  );
}
