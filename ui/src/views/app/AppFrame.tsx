// The frame around every main view: a narrow rail (Meet Now, the navigation items, what Qel is
// doing) and the view beside it. The rail only reports presses; the root decides what they do.
import { AnimatePresence, motion } from 'framer-motion';
import { BookOpen, CalendarDays, List, Settings, Zap, type LucideIcon } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { BrandMark } from '../../components/BrandMark';
import { PresenceFigure } from '../../components/PresenceFigure';
import type { ViewName } from './rootRules';
import { SPRINGS } from './springs';

interface RailItem {
  view: ViewName;
  title: string;
  icon: LucideIcon;
}

const kItems: RailItem[] = [
  { view: 'meetings', title: 'Today', icon: List },
  { view: 'archive', title: 'Meetings', icon: CalendarDays },
  { view: 'notes', title: 'Notes', icon: BookOpen },
  { view: 'activity', title: 'Activity', icon: Zap },
];
const kSettings: RailItem = { view: 'settings', title: 'Settings', icon: Settings };
const kLabelSpring = { type: 'spring', stiffness: 400, damping: 25 } as const;
const kHighlightSpring = { type: 'spring', stiffness: 350, damping: 30 } as const;

export interface AppFrameProps {
  view: ViewName;
  onNavigate: (view: ViewName) => void;
  onMeetNow: () => void;
  isRecording: boolean;
  isBusy: boolean;
  children: ReactNode;
}

// The small label beside a rail button while the pointer is over it, with what a press does
// where the name alone does not say it.
function HoverLabel({ show, text, detail }: { show: boolean; text: string; detail?: string }) {
  return (
    <AnimatePresence>
      {show && (
        <motion.span
          initial={{ opacity: 0, x: -4 }}
          animate={{ opacity: 1, x: 0 }}
          exit={{ opacity: 0, x: -4 }}
          transition={kLabelSpring}
          className="pointer-events-none absolute left-full top-1/2 z-[100] ml-2 -translate-y-1/2 whitespace-nowrap rounded-md bg-[var(--bg-elevated)] px-2 py-1 text-xs text-[var(--text-primary)] shadow-md"
        >
          <span role="tooltip">{text}</span>
          {detail && <span className="block text-[10px] text-[var(--text-tertiary)]">{detail}</span>}
        </motion.span>
      )}
    </AnimatePresence>
  );
}

function RailButton({ item, view, isRecording, onNavigate }: { item: RailItem; view: ViewName; isRecording: boolean; onNavigate: (v: ViewName) => void }) {
  const [hover, setHover] = useState(false);
  const active = item.view === view;
  const disabled = isRecording && !active;
  const Icon = item.icon;
  return (
    <div className="relative" onMouseEnter={() => setHover(true)} onMouseLeave={() => setHover(false)}>
      <motion.button
        type="button"
        aria-label={item.title}
        aria-current={active ? 'page' : undefined}
        aria-disabled={disabled || undefined}
        onClick={() => {
          if (!disabled) onNavigate(item.view);
        }}
        whileHover={disabled ? undefined : { scale: 1.04 }}
        whileTap={disabled ? undefined : { scale: 0.97 }}
        transition={SPRINGS.snappy}
        className={
          'relative grid h-9 w-9 place-items-center rounded-lg ' +
          (active ? 'text-[var(--accent-text)] ' : 'text-[var(--text-secondary)] ') +
          (disabled ? 'cursor-not-allowed opacity-50' : '')
        }
      >
        {active && !disabled && (
          <motion.span layoutId="rail-active" transition={kHighlightSpring} className="absolute inset-0 rounded-lg bg-[var(--accent-muted)]" />
        )}
        <Icon size={16} strokeWidth={1.75} className="relative" />
      </motion.button>
      <HoverLabel show={hover} text={disabled ? 'End the recording first' : item.title} />
    </div>
  );
}

// The view's area, which the skip link focuses.
export const MAIN_CONTENT_ID = 'main-content';

export function AppFrame({ view, onNavigate, onMeetNow, isRecording, isBusy, children }: AppFrameProps) {
  const [meetHover, setMeetHover] = useState(false);
  const working = isRecording || isBusy;
  const presenceLabel = isRecording ? 'Qel is listening' : 'Qel is working';
  return (
    <div className="flex h-screen w-full overflow-hidden bg-[var(--bg-base)] text-[var(--text-primary)]">
      {/* The first stop of the keyboard: past the rail to the view. */}
      <a
        href={`#${MAIN_CONTENT_ID}`}
        onClick={(e) => {
          e.preventDefault();
          document.getElementById(MAIN_CONTENT_ID)?.focus();
        }}
        className="sr-only rounded-md bg-[var(--accent)] px-3 py-1.5 text-sm text-white focus:not-sr-only focus:fixed focus:left-14 focus:top-2 focus:z-[3000]"
      >
        Skip to content
      </a>
      {/* Above the view, so the rail's labels are drawn over it rather than under its headings. */}
      <nav aria-label="Main" className="glass-sidebar relative z-[60] flex w-12 shrink-0 flex-col items-center gap-1 border-r py-3">
        <div className="relative" onMouseEnter={() => setMeetHover(true)} onMouseLeave={() => setMeetHover(false)}>
          <motion.button
            type="button"
            aria-label="Meet Now"
            onClick={() => {
              // The live view opens beside the rail: a label left standing under the pointer would
              // cover its LIVE caption. It comes back when the pointer leaves and returns.
              setMeetHover(false);
              onMeetNow();
            }}
            whileHover={{ scale: 1.06 }}
            whileTap={{ scale: 0.95 }}
            transition={SPRINGS.snappy}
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
          </motion.button>
          <HoverLabel show={meetHover} text={isRecording ? 'Recording in progress' : 'Meet Now'}
            detail={isRecording ? 'Back to the meeting' : 'Starts recording a meeting at once'} />
        </div>
        <div className="my-1 h-px w-6 bg-[var(--border-default)]" />
        {kItems.map((item) => (
          <RailButton key={item.view} item={item} view={view} isRecording={isRecording} onNavigate={onNavigate} />
        ))}
        <div className="flex-1" />
        <RailButton item={kSettings} view={view} isRecording={isRecording} onNavigate={onNavigate} />
        <div className="grid h-8 w-8 place-items-center" title={working ? presenceLabel : undefined} data-active-work={working || undefined}>
          {working && (
            <PresenceFigure
              state={isRecording ? 'listening' : 'thinking'}
              size="compact"
              forceVisible
              forceAnimate
              decorative={false}
              label={presenceLabel}
            />
          )}
        </div>
      </nav>
      <div className="flex min-w-0 flex-1">{children}</div>
    </div>
  );
}
