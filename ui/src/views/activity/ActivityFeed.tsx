// The "activity" view: what the background worker is doing and has done, its tasks grouped by
// what they are about and sorted into five buckets, with the user's three levers: answer a
// question, approve or refuse a task, and steer how much research a group gets. Polled every 10 s.
import {
  Activity, Building2, Calendar, ChevronDown, ChevronRight, CircleCheck, ClipboardCheck, Eraser, Flame, GitMerge, Globe,
  Layers, Loader2, MessageCircleQuestion, Pause, Play, Search, Settings, Users, type LucideIcon,
} from 'lucide-react';
import { memo, useState } from 'react';
import { FailureNote } from '../../components/FailureNote';
import { PresenceFigure } from '../../components/PresenceFigure';
import { RichText } from '../../components/RichText';
import { useGrowingBudget } from '../../hooks/useGrowingBudget';
import { usePolling } from '../../hooks/usePolling';
import { failureText } from '../../hooks/useActionFailure';
import { ignored } from '../../ignored';
import { invoke } from '../../ipc';
import { counted } from '../../text';
import type { AgentActivity, AgentTask, AgentTaskGroup } from '../../ipc-types';
import {
  BUCKETS, bucketed, canLoadMore, factsLine, firstLine, groupName, isEmpty, isQuestion, OLDER_PAGE, preferenceOf, presenceOf, relativeTime,
  RESULT_CLAMP_CHARS, statusColour, statusPhrase, steerable, summaryLine, typeLabel, withoutIds, type Bucket, type Preference,
} from './activityModel';

const kPollMs = 10_000;
const kShownTasks = 3;
// The first screen's cards are drawn at once, counted in rows (a card's head and its shown tasks;
// 16 fill a tall window), the rest in idle moments after it: a busy feed drawn whole took many
// frames before anything showed.
const kFirstRows = 16;
const kRowsPerIdle = 32;
const cardRows = (g: AgentTaskGroup) => 1 + Math.min(g.tasks.length, kShownTasks);

const kBucketIcons: Record<Bucket, LucideIcon> = {
  domain: Globe, meeting: Calendar, company: Building2, person: Users, system: Settings,
};

const kDotColour: Record<string, string> = {
  pending: 'var(--warning)', in_progress: 'var(--info)', needs_approval: 'var(--warning)',
};

const kOlderLook: Record<string, { icon: LucideIcon; colour: string }> = {
  research: { icon: Search, colour: 'var(--info)' },
  validate: { icon: CircleCheck, colour: 'var(--info)' },
  deepen: { icon: Layers, colour: 'var(--purple)' },
  consolidate: { icon: GitMerge, colour: 'var(--purple)' },
  clean: { icon: Eraser, colour: 'var(--accent)' },
  meeting_audit: { icon: ClipboardCheck, colour: 'var(--warning)' },
  user_review: { icon: MessageCircleQuestion, colour: 'var(--warning)' },
};
const kOlderNeutral = { icon: Activity, colour: 'var(--text-tertiary)' };

const kPreferences: readonly { id: Preference; chip: string; title: string; icon: LucideIcon }[] = [
  { id: 'keep', chip: 'Researching', title: 'Qel will continue normal background research here', icon: Play },
  { id: 'stop', chip: 'Stopped', title: 'Do not research this domain', icon: Pause },
  { id: 'prioritize', chip: 'Prioritized', title: 'Prioritize research on this domain (70% effort)', icon: Flame },
];


export function ActivityFeed() {
  const [snapshot, setSnapshot] = useState<AgentActivity | null>(null);
  const [loading, setLoading] = useState(true);
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const [older, setOlder] = useState<AgentTask[]>([]);
  const [olderShown, setOlderShown] = useState(false);
  const [olderLoading, setOlderLoading] = useState(false);
  const [offset, setOffset] = useState(0);

  const load = async () => {
    try {
      setSnapshot(await invoke('get_agent_activity'));
    } catch (err) {
      console.error('Failed to load activity:', err);
    } finally {
      setLoading(false);
    }
  };
  usePolling(load, kPollMs);

  const now = Date.now();

  // Why the user's last answer to a task (by task id) or steer of a group (by its key) was
  // refused, shown on that task or card until the next try there.
  const [failures, setFailures] = useState<Record<string, string>>({});
  const attempt = async (key: string, logLine: string, call: () => Promise<unknown>) => {
    setFailures(({ [key]: _, ...rest }) => rest);
    try {
      await call();
    } catch (err) {
      console.error(logLine, err);
      setFailures((held) => ({ ...held, [key]: failureText(err) }));
    }
  };

  const act = (command: 'approve_task' | 'dismiss_task', taskId: string) =>
    attempt(taskId, command === 'approve_task' ? 'Approve failed:' : 'Dismiss failed:', async () => {
      await invoke(command, { taskId });
      void load();
    });

  const respond = async (taskId: string, draft: string) => {
    const response = draft.trim();
    if (response === '') return;
    await attempt(taskId, 'Respond failed:', async () => {
      await invoke('respond_to_task', { taskId, response });
      setDrafts(({ [taskId]: _, ...rest }) => rest);
      void load();
    });
  };

  const steer = async (entity: string, preference: Preference) => {
    await attempt(groupFailureKey(entity), '[set_research_preference] failed:', () => invoke('set_research_preference', { entity, preference }));
    void load();
  };

  const showOlder = async () => {
    setOlderShown(true);
    setOlderLoading(true);
    try {
      setOlder(await invoke('get_older_activity', { offset: 0, limit: OLDER_PAGE }));
      setOffset(OLDER_PAGE);
    } catch (err) {
      console.error('Failed to load older activity:', err);
    } finally {
      setOlderLoading(false);
    }
  };

  const loadMore = async () => {
    setOlderLoading(true);
    try {
      const page = await invoke('get_older_activity', { offset, limit: OLDER_PAGE });
      setOlder((rows) => [...rows, ...page]);
      setOffset((o) => o + OLDER_PAGE);
    } catch (err) {
      ignored('get_older_activity')(err);
    } finally {
      setOlderLoading(false);
    }
  };

  const olderCount = snapshot?.older_count ?? 0;

  return (
    <section aria-label="Background Activity" className="flex h-full min-w-0 flex-1 flex-col">
      <header className="flex h-[44px] shrink-0 items-center gap-3 border-b border-[var(--border-subtle)] px-5">
        <Activity size={16} className="text-[var(--text-secondary)]" />
        <h1 className="text-sm font-semibold text-[var(--text-primary)]">Background Activity</h1>
        {snapshot && (
          <div className="ml-auto flex items-center gap-3 text-xs">
            {snapshot.facts_today > 0 && <span className="text-[var(--accent-text)]">{counted(snapshot.facts_today, 'fact')} today</span>}
            {snapshot.pending > 0 && <span className="text-[var(--warning-text)]">{snapshot.pending} pending</span>}
            {snapshot.needs_approval > 0 && (
              <span className="rounded-full bg-[var(--warning-muted)] px-2 py-0.5 text-[var(--warning-text)]">
                {snapshot.needs_approval} needs steering
              </span>
            )}
          </div>
        )}
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto flex max-w-[768px] flex-col gap-4 px-6 py-6">
          {loading ? (
            <p className="text-sm text-[var(--text-tertiary)]">Loading activity...</p>
          ) : isEmpty(snapshot) ? (
            <div className="flex flex-col items-center gap-2 py-16 text-center">
              <h2 className="t-h2">No background activity yet</h2>
              <p className="max-w-md text-sm text-[var(--text-secondary)]">
                When Qel has meetings to learn from, it'll work in the background — refining notes, surfacing patterns, and preparing for what's next. Nothing yet — record your first meeting to begin.
              </p>
            </div>
          ) : (
            <ActivityBuckets snapshot={snapshot!} now={now} drafts={drafts} failures={failures}
              onDraft={(id, text) => setDrafts((d) => ({ ...d, [id]: text }))}
              onRespond={(id, draft) => void respond(id, draft)}
              onApprove={(id) => void act('approve_task', id)}
              onDismiss={(id) => void act('dismiss_task', id)}
              onSteer={(key, p) => void steer(key, p)} />
          )}
          {olderCount > 0 && !loading && (
            olderShown ? (
              <section aria-label="Older Activity" className="flex flex-col gap-1.5">
                <div className="flex items-center gap-3">
                  <span className="h-px flex-1 bg-[var(--border-subtle)]" />
                  <span className="t-caption">Older Activity</span>
                  <span className="h-px flex-1 bg-[var(--border-subtle)]" />
                </div>
                {older.map((task, n) => <OlderRow key={`${n}:${task.id}`} task={task} now={now} />)}
                {canLoadMore(older.length, offset, olderCount) && (
                  <button type="button" disabled={olderLoading} onClick={() => void loadMore()}
                    className="self-center rounded-md px-3 py-1 text-xs text-[var(--text-secondary)] hover:bg-[var(--bg-raised)]">
                    {olderLoading ? 'Loading...' : 'Load more'}
                  </button>
                )}
              </section>
            ) : (
              <button type="button" onClick={() => void showOlder()}
                className="self-center rounded-md px-3 py-1 text-xs text-[var(--text-secondary)] hover:bg-[var(--bg-raised)]">
                Show {olderCount} older items
              </button>
            )
          )}
        </div>
      </div>
    </section>
  );
}

// A group's steering refusal lives beside the tasks' under a key no task id can take.
const groupFailureKey = (groupKey: string) => `group:${groupKey}`;

// What a task row needs beside its task: the time now, the reply drafts and the user's levers.
interface TaskActions {
  now: number;
  drafts: Record<string, string>;
  // Refusals by task id, and by groupFailureKey for a group's steering.
  failures?: Record<string, string>;
  onDraft: (taskId: string, text: string) => void;
  onRespond: (taskId: string, draft: string) => void;
  onApprove: (taskId: string) => void;
  onDismiss: (taskId: string) => void;
}

export interface ActivityBucketsProps extends TaskActions {
  snapshot: AgentActivity;
  onSteer: (groupKey: string, preference: Preference) => void;
}

// The buckets of a snapshot with their group cards; each bucket folds on its header.
export function ActivityBuckets({ snapshot, onSteer, ...cardProps }: ActivityBucketsProps) {
  const [expanded, setExpanded] = useState<ReadonlySet<Bucket>>(() => new Set(BUCKETS.map((b) => b.id)));
  const toggle = (bucket: Bucket) =>
    setExpanded((set) => {
      const next = new Set(set);
      if (!next.delete(bucket)) next.add(bucket);
      return next;
    });
  const buckets = bucketed(snapshot);
  const rows = buckets.reduce((sum, { bucket, groups }) =>
    expanded.has(bucket.id) ? groups.reduce((n, g) => n + cardRows(g), sum) : sum, 0);
  let left = useGrowingBudget(rows, kFirstRows, kRowsPerIdle);
  return buckets.map(({ bucket, groups }) => {
    const Icon = kBucketIcons[bucket.id];
    const open = expanded.has(bucket.id);
    const tasks = groups.reduce((sum, g) => sum + g.task_count, 0);
    let drawn = 0;
    if (open) {
      for (; drawn < groups.length && left > 0; drawn += 1) left -= cardRows(groups[drawn]);
    }
    return (
      <section key={bucket.id} aria-label={bucket.heading} className="flex flex-col gap-2">
        <button type="button" aria-expanded={open} onClick={() => toggle(bucket.id)} className="flex items-center gap-2 rounded-md py-1 text-left">
          <Icon size={15} className="text-[var(--text-secondary)]" />
          <span className="text-sm font-semibold text-[var(--text-primary)]">{bucket.heading}</span>
          <span className="text-xs text-[var(--text-tertiary)]">{counted(tasks, 'task')}</span>
          {open ? <ChevronDown size={14} className="ml-auto" /> : <ChevronRight size={14} className="ml-auto" />}
        </button>
        {groups.slice(0, drawn).map((g) => <GroupCard key={g.group_key} group={g} onSteer={(p) => onSteer(g.group_key, p)} {...cardProps} />)}
      </section>
    );
  });
}

interface GroupCardProps extends TaskActions {
  group: AgentTaskGroup;
  onSteer: (preference: Preference) => void;
}

const kGroupFields = ['group_key', 'group_label', 'group_kind', 'latest_status', 'task_count', 'facts_affected', 'preference'] as const;
const kTaskFields = ['id', 'task_type', 'status', 'activity_status', 'description', 'result', 'facts_affected', 'created_at', 'completed_at'] as const;

// A poll answers new objects every 10 s, mostly with the same content: a card whose group, shown
// drafts and times read the same is not drawn again. The callbacks are left out of the test:
// they take everything they need as arguments.
function sameCard(a: GroupCardProps, b: GroupCardProps): boolean {
  if (kGroupFields.some((f) => a.group[f] !== b.group[f])) return false;
  const steering = groupFailureKey(a.group.group_key);
  if (a.failures?.[steering] !== b.failures?.[steering]) return false;
  if (a.group.tasks.length !== b.group.tasks.length) return false;
  return a.group.tasks.every((t, n) => {
    const u = b.group.tasks[n];
    if (kTaskFields.some((f) => t[f] !== u[f])) return false;
    return n >= kShownTasks || (a.drafts[t.id] === b.drafts[u.id] && a.failures?.[t.id] === b.failures?.[u.id] &&
      relativeTime(t, a.now) === relativeTime(u, b.now));
  });
}

const GroupCard = memo(function GroupCard({ group, now, onSteer, ...taskProps }: GroupCardProps) {
  const [hovered, setHovered] = useState(false);
  const summary = summaryLine(group);
  const shown = group.tasks.slice(0, kShownTasks);
  const dot = kDotColour[group.latest_status] ?? 'var(--accent)';
  return (
    <article aria-label={groupName(group)} className="glass-card flex flex-col gap-2 rounded-xl p-3"
      onMouseEnter={() => setHovered(true)} onMouseLeave={() => setHovered(false)}
      onFocus={() => setHovered(true)} onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setHovered(false);
      }}>
      <div className="flex items-start gap-2">
        <span aria-hidden className={'mt-1.5 h-2 w-2 shrink-0 rounded-full' + (group.latest_status === 'in_progress' ? ' animate-pulse' : '')}
          style={{ background: dot }} />
        <div className="min-w-0 flex-1">
          <div className="flex items-baseline gap-2">
            <h3 className="truncate text-sm font-semibold text-[var(--text-primary)]">{groupName(group)}</h3>
            <span className="shrink-0 text-xs text-[var(--text-tertiary)]">{counted(group.task_count, 'task')}</span>
          </div>
          {summary && <p className="truncate text-xs text-[var(--text-secondary)]">{summary}</p>}
        </div>
        {steerable(group) && <ResearchControl current={preferenceOf(group)} expanded={hovered} onSteer={onSteer} />}
      </div>
      <FailureNote text={taskProps.failures?.[groupFailureKey(group.group_key)]} />
      {shown.map((task) => <TaskRow key={task.id} task={task} now={now} {...taskProps} />)}
      {group.tasks.length > kShownTasks && (
        <span className="text-xs text-[var(--text-tertiary)]">+{counted(group.tasks.length - kShownTasks, 'more task', 'more tasks')}</span>
      )}
    </article>
  );
}, sameCard);

function ResearchControl({ current, expanded, onSteer }: { current: Preference; expanded: boolean; onSteer: (p: Preference) => void }) {
  if (!expanded) {
    const p = kPreferences.find((x) => x.id === current)!;
    const Icon = p.icon;
    return (
      <span className="flex shrink-0 items-center gap-1 rounded-full border border-[var(--border-default)] px-2 py-0.5 text-[11px] text-[var(--text-secondary)]">
        <Icon size={11} className={current === 'prioritize' ? 'animate-pulse text-[var(--ember,var(--warning))]' : undefined} />
        {p.chip}
      </span>
    );
  }
  return (
    <span role="group" aria-label="Research" className="flex shrink-0 gap-0.5">
      {kPreferences.map((p) => {
        const Icon = p.icon;
        return (
          <button key={p.id} type="button" title={p.title} aria-pressed={p.id === current} onClick={() => onSteer(p.id)}
            className={'rounded-md p-1 ' + (p.id === current ? 'bg-[var(--accent-muted)] text-[var(--accent-text)]' : 'text-[var(--text-tertiary)] hover:bg-[var(--bg-raised)]')}>
            <Icon size={12} />
          </button>
        );
      })}
    </span>
  );
}

type TaskRowProps = TaskActions & { task: AgentTask };

function TaskRow({ task, now, drafts, failures, onDraft, onRespond, onApprove, onDismiss }: TaskRowProps) {
  const [more, setMore] = useState(false);
  const result = withoutIds(task.result ?? '');
  const draft = drafts[task.id] ?? '';
  return (
    <div data-task-id={task.id} className="flex flex-col gap-1 rounded-lg bg-[var(--bg-raised)]/40 px-2.5 py-2">
      <div className="flex items-center gap-2 text-xs">
        <PresenceFigure state={presenceOf(task)} size="micro" />
        <span className="text-[10px] font-semibold uppercase tracking-wide text-[var(--text-secondary)]">{typeLabel(task.task_type)}</span>
        <span style={{ color: statusColour(task.status) }}>{statusPhrase(task)}</span>
        <span className="ml-auto shrink-0 text-[var(--text-tertiary)]">{relativeTime(task, now)}</span>
      </div>
      {task.status === 'done' && result !== '' ? (
        <>
          <div className={more ? undefined : 'line-clamp-4'}>
            <RichText text={result} compact size="xs" />
          </div>
          {result.length > RESULT_CLAMP_CHARS && (
            <button type="button" onClick={() => setMore((m) => !m)} className="self-start text-[11px] text-[var(--accent-text)]">
              {more ? 'Show less' : 'Show more'}
            </button>
          )}
          <RichText text={withoutIds(task.description)} compact size="xs" className="text-[var(--text-tertiary)]" />
        </>
      ) : task.status === 'in_progress' ? (
        <div className="flex items-center gap-1.5 text-xs text-[var(--text-secondary)]">
          <Loader2 size={11} className="shrink-0 animate-spin" />
          <span className="truncate">{firstLine(result) ?? withoutIds(task.description)}</span>
        </div>
      ) : (
        <RichText text={withoutIds(task.description)} compact size="xs" className="font-medium" />
      )}
      {task.facts_affected > 0 && <span className="text-[11px] text-[var(--accent-text)]">{factsLine(task.facts_affected)}</span>}
      {isQuestion(task) ? (
        <div className="flex gap-1.5">
          <input aria-label="Reply" placeholder="Add context..." value={draft}
            className="glass-input flex-1 rounded-md px-2 py-1 text-xs"
            onChange={(e) => onDraft(task.id, e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') onRespond(task.id, draft);
            }} />
          <button type="button" onClick={() => onRespond(task.id, draft)} className="rounded-md bg-[var(--accent)] px-2.5 text-xs text-white">Send</button>
        </div>
      ) : task.status === 'needs_approval' ? (
        <div className="flex gap-1.5">
          <button type="button" onClick={() => onApprove(task.id)} className="rounded-md bg-[var(--accent)] px-3 py-0.5 text-xs text-white">Yes</button>
          <button type="button" onClick={() => onDismiss(task.id)}
            className="rounded-md border border-[var(--border-default)] px-3 py-0.5 text-xs text-[var(--text-secondary)]">No</button>
        </div>
      ) : null}
      <FailureNote text={failures?.[task.id]} />
    </div>
  );
}

function OlderRow({ task, now }: { task: AgentTask; now: number }) {
  const look = kOlderLook[task.task_type] ?? kOlderNeutral;
  const Icon = look.icon;
  return (
    <div data-task-id={task.id} className="flex gap-2 rounded-lg px-2 py-1.5 opacity-60">
      <Icon size={13} className="mt-0.5 shrink-0" style={{ color: look.colour }} />
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2 text-xs">
          <span className="font-semibold" style={{ color: look.colour }}>{typeLabel(task.task_type)}</span>
          <span className="ml-auto shrink-0 text-[var(--text-tertiary)]">{relativeTime(task, now)}</span>
        </div>
        <RichText text={withoutIds(task.description)} compact size="xs" className="text-[var(--text-tertiary)]" />
        {task.result && <RichText text={withoutIds(task.result)} compact size="xs" className="text-[var(--text-tertiary)]" />}
      </div>
    </div>
  );
}
