// The notebook's Topics, Actions and Meetings tabs: lists across all pages, each asked of the
// core when its tab is chosen. A failed call shows the tab's empty state. Opening a meeting
// goes to the root as the window event "meetings:open".
import { CalendarDays, ChevronDown, ChevronRight, ListTodo, Shapes } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { meetingTitle } from '../../text';
import { dueLabel, relativeTime } from './lensModel';

export type LensTab = 'topics' | 'actions' | 'meetings';

export const LENS_COMMANDS = {
  topics: 'get_topics_home',
  actions: 'get_actions_home',
  meetings: 'get_meetings_home',
} as const satisfies Record<LensTab, string>;

export interface LensTopic {
  id: string;
  name: string;
  item_count: number;
  description?: string | null;
  last_activity_at?: string | null;
  sub_topics?: string[];
  recent_block_ids?: string[];
}

export interface LensAction {
  block_id: string;
  title: string;
  context?: string | null;
  owner?: string | null;
  due_at?: string | null;
  updated_at?: string | null;
  source_kind: 'note' | 'meeting' | string;
  source_id: string;
  source_title?: string | null;
}

export interface LensMeetingGroup {
  domain: { id: string; name: string; description?: string | null };
  meetings: { session_id: string; title: string; kind?: string | null; briefing_summary?: string | null; started_at?: string | null }[];
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

function Empty({ icon, title, hint }: { icon: ReactNode; title: string; hint: string }) {
  return (
    <div className="flex flex-col items-center gap-2 p-10 text-center">
      {icon}
      <p className="font-semibold">{title}</p>
      <p className="t-caption max-w-[420px]">{hint}</p>
    </div>
  );
}

function openMeeting(sessionId: string): void {
  window.dispatchEvent(new CustomEvent('meetings:open', { detail: { sessionId } }));
}

function TopicCard({ topic }: { topic: LensTopic }) {
  const [open, setOpen] = useState(false);
  const recent = topic.recent_block_ids?.length ?? 0;
  return (
    <div className="glass-card p-3">
      <button type="button" className="flex w-full items-center gap-2 text-left" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
        <span className="font-semibold">{topic.name}</span>
        <span className="t-caption">{plural(topic.item_count, 'item')}</span>
        {topic.description ? <span className="t-caption flex-1 truncate">{topic.description}</span> : <span className="flex-1" />}
        <span className="t-caption">{relativeTime(topic.last_activity_at)}</span>
      </button>
      {open ? (
        <div className="mt-2 flex flex-wrap gap-1">
          {(topic.sub_topics ?? []).length > 0 ? (
            topic.sub_topics!.map((s) => (
              <span key={s} className="chip">
                {s}
              </span>
            ))
          ) : (
            <span className="t-caption">No sub-topics yet.</span>
          )}
          {recent > 0 ? <span className="t-caption w-full">{plural(recent, 'recent block')}</span> : null}
        </div>
      ) : null}
    </div>
  );
}

const kToneClass = { danger: 'text-[var(--danger)]', warning: 'text-[var(--warning)]', neutral: 'text-[var(--text-secondary)]' };

function ActionCard({ action, onOpenPage }: { action: LensAction; onOpenPage: (pageId: string) => void }) {
  const due = dueLabel(action.due_at);
  const source = action.source_title ?? '';
  return (
    <div className="glass-card flex flex-col gap-1 p-3">
      <p className="line-clamp-2 font-semibold">{action.title}</p>
      {action.context && action.context !== action.title ? <p className="t-caption line-clamp-2">{action.context}</p> : null}
      <div className="flex flex-wrap items-center gap-2 text-xs">
        {action.owner ? <span className="chip">{action.owner}</span> : null}
        {due ? <span className={kToneClass[due.tone]}>{due.text}</span> : null}
        <span className="t-caption">{relativeTime(action.updated_at)}</span>
        {action.source_kind === 'note' ? (
          <button type="button" className="glass-button ml-auto rounded px-2 py-0.5" title={`Open "${source}"`} onClick={() => onOpenPage(action.source_id)}>
            Open note
          </button>
        ) : (
          <button type="button" className="glass-button ml-auto rounded px-2 py-0.5" title={`Open meeting "${source}"`} onClick={() => openMeeting(action.source_id)}>
            Open meeting
          </button>
        )}
      </div>
    </div>
  );
}

function MeetingGroupCard({ group }: { group: LensMeetingGroup }) {
  return (
    <div className="glass-card p-3">
      <p className="font-semibold">{group.domain.name}</p>
      {group.domain.description ? <p className="t-caption truncate">{group.domain.description}</p> : null}
      {group.meetings.map((m) => (
        <button key={m.session_id} type="button" className="mt-2 flex w-full flex-col items-start text-left" onClick={() => openMeeting(m.session_id)}>
          <span className="flex items-center gap-2">
            {meetingTitle(m.title)}
            {m.kind === 'upcoming' ? <span className="chip text-xs">upcoming</span> : null}
          </span>
          {m.briefing_summary ? <span className="t-caption line-clamp-2">{m.briefing_summary}</span> : null}
          <span className="t-caption">{relativeTime(m.started_at)}</span>
        </button>
      ))}
    </div>
  );
}

export function NotesLensTab({
  tab,
  list,
  loading,
  onOpenPage,
}: {
  tab: LensTab;
  list: unknown[];
  loading: boolean;
  onOpenPage: (pageId: string) => void;
}) {
  if (tab === 'topics') {
    if (list.length === 0)
      return loading ? <p className="t-caption p-6">Loading topics...</p> : (
        <Empty icon={<Shapes size={28} aria-hidden />} title="No topics yet." hint="Add notes about distinct areas of your life and run the topic curator to group them." />
      );
    return <div className="flex flex-col gap-2 p-4">{(list as LensTopic[]).map((t) => <TopicCard key={t.id} topic={t} />)}</div>;
  }
  if (tab === 'actions') {
    if (list.length === 0)
      return loading ? <p className="t-caption p-6">Loading actions...</p> : (
        <Empty
          icon={<ListTodo size={28} aria-hidden />}
          title="No actions yet."
          hint="Action items captured in your notes or meetings will show up here with owner, due date, and a link back to the source."
        />
      );
    return (
      <div className="flex flex-col gap-2 p-4">
        {(list as LensAction[]).map((a) => <ActionCard key={a.block_id} action={a} onOpenPage={onOpenPage} />)}
      </div>
    );
  }
  if (list.length === 0)
    return loading ? <p className="t-caption p-6">Loading meetings...</p> : (
      <Empty icon={<CalendarDays size={28} aria-hidden />} title="No meetings yet." hint="Meetings linked to your notes will appear here, grouped by topic." />
    );
  return <div className="flex flex-col gap-2 p-4">{(list as LensMeetingGroup[]).map((g) => <MeetingGroupCard key={g.domain.id} group={g} />)}</div>;
}
