// The records the page benches draw, shared by the simulated DOM's benches and the browser's.
import type { AgentActivity } from '../src/ipc-types';
import { group, snapshot, task } from '../src/testing/activity';
import { home, run, source } from '../src/testing/integrationRecords';
import { KNOWN_SOURCES } from '../src/views/settings/integrationsModel';

// A busy worker: 50 groups of 20 tasks each, every kind of status, long results with markdown,
// and 12 tasks of no group.
const kStatuses = ['done', 'in_progress', 'needs_approval', 'pending'];
const kKinds = ['person', 'company', 'topic', '', 'meeting'];
const result = (n: number) =>
  `## Found ${n} sources\n- **Revenue** grew 12% in Q${n % 4 + 1}\n- Hiring [plans](https://example.test/${n}) for ${n} roles\n${'Detail. '.repeat(n % 40)}`;

export const busyActivity: AgentActivity = snapshot({
  facts_today: 42,
  pending: 17,
  needs_approval: 5,
  older_count: 300,
  groups: Array.from({ length: 50 }, (_, g) =>
    group(g % 7 === 0 ? `prep-${g}` : `entity_${g}`, {
      group_kind: kKinds[g % kKinds.length],
      task_count: 20,
      tasks: Array.from({ length: 20 }, (_, n) => {
        const status = kStatuses[(g + n) % kStatuses.length];
        return task(`t${g}-${n}`, {
          status,
          task_type: ['research', 'deepen', 'clean', 'user_review'][n % 4],
          description: status === 'needs_approval' && n % 2 ? `Do you know the **full name** of contact ${n}?` : `Research *entity ${g}* angle ${n}`,
          result: status === 'done' ? result(n) : '',
          facts_affected: n % 3,
          completed_at: status === 'done' ? '2026-06-17 08:00:00' : null,
        });
      }),
    })),
  ungrouped: Array.from({ length: 12 }, (_, n) => task(`u${n}`, { task_type: 'clean', result: result(n) })),
});
export const kBusyCards = 51;   // the 50 groups and the card of the tasks of no group

// The integrations panel on a full machine: seven sources in every state and eight recent runs.
const kHealth = ['connected', 'syncing', 'needs_attention', 'not_connected', 'manual_fallback'];
export const fullIntegrations = home({
  sources: KNOWN_SOURCES.map((s, n) =>
    source(s.id, {
      health: kHealth[n % kHealth.length], action_kind: 'sync', action_label: 'Sync now', primary_count_label: `${n * 7} events`,
      last_success_at: '2026-06-03 10:00:00', next_scan_after: '2026-06-03 11:00:00', last_run_summary: `${n} added`,
      last_error: n % 3 === 0 ? 'Permission denied' : null,
    }),
  ),
  recent_runs: Array.from({ length: 8 }, (_, n) =>
    run(`r${n}`, { source_id: KNOWN_SOURCES[n % 7].id, source_item_count: n, imported_count: n % 3, status: n === 4 ? 'failed' : 'completed' })),
  prep_candidates: 12,
  people_count: 40,
});
export const kFullIntegrationsLoaded = '3 checked';   // a text only the loaded panel shows

const text = (t: string) => ({ detail: 0, format: 0, mode: 'normal', style: '', text: t, type: 'text', version: 1 });
const para = (t: string) => ({ children: [text(t)], direction: null, format: '', indent: 0, type: 'paragraph', version: 1 });

// A stored notes page of plain paragraphs with some markdown among them, as importers leave it.
export function storedNoteDocument(bytes: number): string {
  const children: unknown[] = [];
  for (let n = 0; JSON.stringify(children).length < bytes; n++) {
    if (n % 10 === 0) children.push(para(`## Section ${n}\n- first point with **bold** text\n- second point\n1. step one\n2. step two`));
    else if (n % 10 === 5) children.push(para(`| a | b |\n|---|---|\n| ${n} | cell |`));
    else children.push(para(`Paragraph ${n}: the team agreed to ship the release after the review, with notes on risks and owners.`));
  }
  return JSON.stringify({ root: { children, direction: null, format: '', indent: 0, type: 'root', version: 1 } });
}

export function noteMarkdown(bytes: number): string {
  const lines: string[] = [];
  for (let n = 0; lines.join('\n').length < bytes; n++) {
    lines.push(`## Part ${n}`, `- item with **bold** and _italic_ and a [link](https://example.com/${n})`, '- [x] done item', `1. first`, `2. second`, '> a quoted line', `Plain text ${n} with \`code\`.`, '');
  }
  return lines.join('\n');
}
