// The background activity view's rules: which bucket a group of tasks lands in, how a task is
// named, coloured and dated, which tasks ask the user a question, and when older pages may load.
// Pure functions over the core's activity snapshot.
import type { AgentActivity, AgentTask, AgentTaskGroup } from '../../ipc-types';
import { readCoreTime } from '../../coreTime';
import { capitalised, counted, meetingTitle } from '../../text';
import { DAY_MS, HOUR_MS, MINUTE_MS } from '../meetings/timeText';

export type Bucket = 'domain' | 'meeting' | 'company' | 'person' | 'system';

export const BUCKETS: readonly { id: Bucket; heading: string }[] = [
  { id: 'domain', heading: 'Domains & Industries' },
  { id: 'meeting', heading: 'Meetings & Briefings' },
  { id: 'company', heading: 'Companies & Organizations' },
  { id: 'person', heading: 'People & Relationships' },
  { id: 'system', heading: 'System & Operations' },
];

export const SYSTEM_GROUP_KEY = 'system_ops';
export const OLDER_PAGE = 30;
// Longer results are clamped with a "Show more" toggle.
export const RESULT_CLAMP_CHARS = 220;

const kKindBucket: Record<string, Bucket> = {
  meeting: 'meeting', person: 'person', company: 'company', project: 'domain', topic: 'domain', concept: 'domain',
};
const kMeetingTaskTypes = new Set(['scan_transcript', 'meeting_audit', 'notes_ingest_meeting']);
const kUuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

export function bucketOf(group: AgentTaskGroup): Bucket {
  const byKind = kKindBucket[group.group_kind ?? ''];
  if (byKind) return byKind;
  const key = group.group_key.toLowerCase();
  if (kUuid.test(key) || key.startsWith('session') || key.startsWith('prep')) return 'meeting';
  if (group.tasks.some((t) => kMeetingTaskTypes.has(t.task_type))) return 'meeting';
  return 'domain';
}

// The snapshot's groups by bucket, in bucket order, empty buckets left out; tasks of no group
// make one "System Operations" group.
export function bucketed(snapshot: AgentActivity): { bucket: (typeof BUCKETS)[number]; groups: AgentTaskGroup[] }[] {
  const by = new Map<Bucket, AgentTaskGroup[]>();
  const put = (bucket: Bucket, group: AgentTaskGroup) => {
    const list = by.get(bucket);
    if (list) list.push(group);
    else by.set(bucket, [group]);
  };
  for (const g of snapshot.groups ?? []) put(bucketOf(g), g);
  const loose = snapshot.ungrouped ?? [];
  if (loose.length > 0) {
    put('system', {
      group_key: SYSTEM_GROUP_KEY,
      group_label: 'System Operations',
      group_kind: '',
      latest_status: loose[0].status,
      task_count: loose.length,
      facts_affected: loose.reduce((sum, t) => sum + (t.facts_affected ?? 0), 0),
      tasks: loose,
      preference: 'keep',
    });
  }
  return BUCKETS.filter((b) => by.has(b.id)).map((bucket) => ({ bucket, groups: by.get(bucket.id)! }));
}

export function isEmpty(snapshot: AgentActivity | null): boolean {
  return !snapshot || ((snapshot.groups ?? []).length === 0 && (snapshot.ungrouped ?? []).length === 0);
}

// The worker's other kinds are named for what they do, so no queue name reaches the user.
const kTypeLabels: Record<string, string> = {
  research: 'Research', deepen: 'Deepen', clean: 'Cleanup', validate: 'Validate', consolidate: 'Consolidate',
  meeting_audit: 'Meeting Audit', user_review: 'Needs Steering',
  scan_transcript: 'Transcript Scan', review_research: 'Research Review', generate_notes: 'Briefing',
  refine_notes: 'Briefing Refinement', scan_prep: 'Prep Scan', notes_ingest_meeting: 'Notes Proposals',
  standing_refresh: 'Standing Refresh', review_commitments: 'Commitment Review', notes_ai_block_refresh: 'Notes Refresh',
  prune_noise: 'Noise Cleanup', enhance_note_page: 'Note Enhancement',
};

// A kind this page does not know yet reads as words ("some_new_kind" → "Some new kind").
export function typeLabel(type: string): string {
  return kTypeLabels[type] ?? capitalised(type.replace(/_+/g, ' ').trim().toLowerCase());
}

// A meeting group the core could not name (no title anywhere) gets the page's untitled name.
export function groupName(group: AgentTaskGroup): string {
  if (group.group_kind === 'meeting') return meetingTitle(group.group_label);
  return capitalised(group.group_label);
}

// Research can be steered per entity; a meeting's or the system's tasks are not research topics.
export function steerable(group: AgentTaskGroup): boolean {
  return group.group_key !== SYSTEM_GROUP_KEY && group.group_kind !== 'meeting';
}

const kStatusWords: Record<string, string> = {
  done: 'completed', in_progress: 'running...', needs_approval: 'needs user steering', pending: 'queued',
};

export function statusPhrase(task: AgentTask): string {
  return task.activity_status || (kStatusWords[task.status] ?? task.status);
}

export function statusColour(status: string): string {
  if (status === 'done') return 'var(--accent-text)';
  if (status === 'in_progress' || status === 'needs_approval') return 'var(--warning-text)';
  return 'var(--text-tertiary)';
}

export function presenceOf(task: AgentTask): string {
  switch (task.status) {
    case 'needs_approval':
      return 'needsSteering';
    case 'done':
      return 'complete';
    case 'in_progress':
      if (task.task_type === 'research') return 'researching';
      return task.task_type === 'clean' || task.task_type === 'consolidate' ? 'filing' : 'thinking';
    default:
      return 'idle';
  }
}

// The first line of a text that is not blank, or null.
export function firstLine(text: string | null | undefined): string | null {
  return (text ?? '').split('\n').find((l) => l.trim() !== '') ?? null;
}

// A group's one-line summary: the start of its first finished task's result, without markup.
export function summaryLine(group: AgentTaskGroup): string | null {
  const done = group.tasks.find((t) => t.status === 'done' && (t.result ?? '') !== '');
  const line = firstLine(done?.result);
  if (line === null) return null;
  const text = line.replace(/^[#>\-*\s]+/, '');
  return text === '' ? null : text;
}

const kQuestionPhrases = [
  'can you provide', 'do you know', 'more context', 'narrow it down', 'full name', 'more details', 'more information',
];

// A task waiting for the user that asks for an answer rather than a yes or no.
export function isQuestion(task: AgentTask): boolean {
  if (task.status !== 'needs_approval') return false;
  // The assistant's own proposals are a yes or no, whatever words their description quotes.
  if (task.origin === 'assistant') return false;
  const text = task.description.toLowerCase();
  return kQuestionPhrases.some((p) => text.includes(p));
}

export function relativeTime(task: AgentTask, now: number): string {
  const at = readCoreTime(task.completed_at || task.created_at, () => now).getTime();
  const ago = Number.isNaN(at) ? 0 : now - at;
  if (ago < MINUTE_MS) return 'just now';
  if (ago < HOUR_MS) return `${Math.floor(ago / MINUTE_MS)}m ago`;
  if (ago < DAY_MS) return `${Math.floor(ago / HOUR_MS)}h ago`;
  return `${Math.floor(ago / DAY_MS)}d ago`;
}

export function factsLine(n: number): string {
  return `${counted(n, 'fact')} updated`;
}

// "Load more" is offered while the last page came back full and older tasks remain.
export function canLoadMore(rowsShown: number, offset: number, olderCount: number): boolean {
  return rowsShown >= offset && olderCount > offset;
}

export type Preference = 'keep' | 'stop' | 'prioritize';

export function preferenceOf(group: AgentTaskGroup): Preference {
  const p = group.preference;
  return p === 'stop' || p === 'prioritize' ? p : 'keep';
}

// A task's text as shown: the ids some texts carry for the core's own use ("for meeting <id> —",
// "(work <id>)") say nothing to a person.
const kId = '[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}';
const kIdInParens = new RegExp(`\\s*\\((?:[a-z]+ )?${kId}\\)`, 'gi');
const kIdWithDash = new RegExp(`\\s*${kId}(?:\\s+[—–-](?=\\s))?`, 'gi');

export function withoutIds(text: string): string {
  return text.replace(kIdInParens, '').replace(kIdWithDash, '').replace(/ {2,}/g, ' ').trim();
}
