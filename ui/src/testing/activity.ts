// Records of the background worker's tasks for the activity view's tests and bench.
import type { AgentActivity, AgentTask, AgentTaskGroup } from '../ipc-types';

export function task(id: string, over: Partial<AgentTask> = {}): AgentTask {
  return {
    id, task_type: 'research', status: 'done', activity_status: '', description: `Task ${id}`, result: '', facts_affected: 0,
    created_at: '2026-06-17 08:00:00', completed_at: null, ...over,
  };
}

export function group(key: string, over: Partial<AgentTaskGroup> = {}): AgentTaskGroup {
  const tasks = over.tasks ?? [task(`${key}-1`)];
  return {
    group_key: key, group_label: key.replace(/_/g, ' '), group_kind: '', latest_status: tasks[0]?.status ?? 'done',
    task_count: tasks.length, facts_affected: 0, tasks, preference: 'keep', ...over,
  };
}

export function snapshot(over: Partial<AgentActivity> = {}): AgentActivity {
  return { groups: [], ungrouped: [], facts_today: 0, pending: 0, needs_approval: 0, older_count: 0, ...over };
}
