import { describe, expect, it } from 'vitest';
import { group, snapshot, task } from '../../testing/activity';
import {
  bucketed, bucketOf, canLoadMore, factsLine, isQuestion, presenceOf, relativeTime, statusPhrase, summaryLine, typeLabel, withoutIds,
} from './activityModel';

process.env.TZ = 'Europe/Berlin';

describe('bucketOf', () => {
  it.each([
    { name: 'kind person', g: group('dana_lee', { group_kind: 'person' }), want: 'person' },
    { name: 'kind company', g: group('northwind', { group_kind: 'company' }), want: 'company' },
    { name: 'kind meeting', g: group('weekly', { group_kind: 'meeting' }), want: 'meeting' },
    { name: 'kind concept beats a prep key', g: group('prep-42', { group_kind: 'concept' }), want: 'domain' },
    { name: 'kind project', g: group('apollo', { group_kind: 'project' }), want: 'domain' },
    { name: 'kind topic', g: group('pricing', { group_kind: 'topic' }), want: 'domain' },
    { name: 'a UUID key in capitals', g: group('4F1C2B6A-0D3E-4B5A-9C8D-7E6F5A4B3C2D'), want: 'meeting' },
    { name: 'a session key', g: group('Session_7'), want: 'meeting' },
    { name: 'a prep key without a kind', g: group('prep-abc'), want: 'meeting' },
    { name: 'an unknown kind falls to the key', g: group('prep-abc', { group_kind: 'misc' }), want: 'meeting' },
    ...['scan_transcript', 'meeting_audit', 'notes_ingest_meeting'].map((type) => ({
      name: `a ${type} task`, g: group('q3_plans', { tasks: [task('a'), task('b', { task_type: type })] }), want: 'meeting',
    })),
    { name: 'anything else', g: group('fintech'), want: 'domain' },
    { name: 'a near-UUID', g: group('4f1c2b6a-0d3e-4b5a-9c8d-7e6f5a4b3c2'), want: 'domain' },
  ])('$name', ({ g, want }) => {
    expect(bucketOf(g)).toBe(want);
  });

  it('puts tasks of no group into one System Operations group after the others', () => {
    const loose = [task('a', { status: 'in_progress', facts_affected: 2 }), task('b', { facts_affected: 1 }), task('c')];
    const out = bucketed(snapshot({ groups: [group('dana', { group_kind: 'person' }), group('fintech')], ungrouped: loose }));
    expect(out.map((b) => b.bucket.heading)).toEqual(['Domains & Industries', 'People & Relationships', 'System & Operations']);
    expect(out[2].groups).toEqual([{
      group_key: 'system_ops', group_label: 'System Operations', group_kind: '', latest_status: 'in_progress',
      task_count: 3, facts_affected: 3, tasks: loose, preference: 'keep',
    }]);
  });
});

describe('task wording', () => {
  it.each([
    ['research', 'Research'], ['deepen', 'Deepen'], ['clean', 'Cleanup'], ['validate', 'Validate'], ['consolidate', 'Consolidate'],
    ['meeting_audit', 'Meeting Audit'], ['user_review', 'Needs Steering'],
    // No queue name reaches the user: the worker's other kinds, and one this page does not know.
    ['notes_ingest_meeting', 'Notes Proposals'], ['scan_transcript', 'Transcript Scan'], ['refine_notes', 'Briefing Refinement'],
    ['SOME_NEW_kind', 'Some new kind'],
  ])('type %s reads %s', (type, want) => {
    expect(typeLabel(type)).toBe(want);
  });

  it.each([
    { t: task('a', { activity_status: 'building brief', status: 'in_progress' }), want: 'building brief' },
    { t: task('a', { status: 'done' }), want: 'completed' },
    { t: task('a', { status: 'in_progress', activity_status: null }), want: 'running...' },
    { t: task('a', { status: 'needs_approval' }), want: 'needs user steering' },
    { t: task('a', { status: 'pending' }), want: 'queued' },
    { t: task('a', { status: 'archived' }), want: 'archived' },
  ])('status $want', ({ t, want }) => {
    expect(statusPhrase(t)).toBe(want);
  });

  it.each([
    { t: task('a', { status: 'needs_approval' }), want: 'needsSteering' },
    { t: task('a', { status: 'done' }), want: 'complete' },
    { t: task('a', { status: 'in_progress', task_type: 'research' }), want: 'researching' },
    { t: task('a', { status: 'in_progress', task_type: 'clean' }), want: 'filing' },
    { t: task('a', { status: 'in_progress', task_type: 'consolidate' }), want: 'filing' },
    { t: task('a', { status: 'in_progress', task_type: 'deepen' }), want: 'thinking' },
    { t: task('a', { status: 'pending' }), want: 'idle' },
  ])('presence $want', ({ t, want }) => {
    expect(presenceOf(t)).toBe(want);
  });

  it.each([
    { name: 'the first finished result\'s first line, unmarked', tasks: [task('a', { status: 'pending', result: 'x' }), task('b', { result: '\n  \n## > - * Found three sources\nmore' })], want: 'Found three sources' },
    { name: 'none without a finished result', tasks: [task('a', { result: '' }), task('b', { status: 'in_progress', result: 'half' })], want: null },
  ])('summary: $name', ({ tasks, want }) => {
    expect(summaryLine(group('g', { tasks }))).toBe(want);
  });

  it.each([
    'Can you provide the company name?', 'Do you know who leads it?', 'I need more context on this', 'Could you narrow it down?',
    'What is Dana\'s FULL NAME?', 'Please give more details', 'I need more information',
  ])('"%s" asks a question', (description) => {
    expect(isQuestion(task('a', { status: 'needs_approval', description }))).toBe(true);
    expect(isQuestion(task('a', { status: 'pending', description }))).toBe(false);
  });

  it("the assistant's own proposal is a yes or no whatever its description quotes", () => {
    const description = "Replace the note 'Can you provide more details?' with 'Done'";
    expect(isQuestion(task('a', { status: 'needs_approval', description }))).toBe(true);
    expect(isQuestion(task('a', { status: 'needs_approval', description, origin: 'assistant' }))).toBe(false);
  });

  it('a plain approval is no question', () => {
    expect(isQuestion(task('a', { status: 'needs_approval', description: 'Delete the empty meeting from June 3?' }))).toBe(false);
  });

  it.each([
    { ago: 59_000, want: 'just now' },
    { ago: 5 * 60_000, want: '5m ago' },
    { ago: 59 * 60_000 + 59_000, want: '59m ago' },
    { ago: 3 * 3_600_000 + 1_000, want: '3h ago' },
    { ago: 2 * 86_400_000 + 5_000, want: '2d ago' },
    { ago: -60_000, want: 'just now' },
  ])('$want', ({ ago, want }) => {
    const now = Date.UTC(2026, 5, 17, 12, 0, 0);
    const text = new Date(now - ago).toISOString().replace('T', ' ').slice(0, 19);
    expect(relativeTime(task('a', { created_at: '2020-01-01 00:00:00', completed_at: text }), now)).toBe(want);
    expect(relativeTime(task('a', { created_at: text, completed_at: '' }), now)).toBe(want);
  });

  it('counts facts', () => {
    expect(factsLine(1)).toBe('1 fact updated');
    expect(factsLine(2)).toBe('2 facts updated');
  });

  it.each([
    { rows: 30, offset: 30, older: 45, want: true },
    { rows: 45, offset: 60, older: 45, want: false },
    { rows: 30, offset: 30, older: 30, want: false },
    { rows: 0, offset: 0, older: 5, want: true },
  ])('load more with $rows rows at offset $offset of $older: $want', ({ rows, offset, older, want }) => {
    expect(canLoadMore(rows, offset, older)).toBe(want);
  });
});

describe('task text as shown', () => {
  it.each([
    ["Prepare Notes diary proposals for meeting 3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b — 'Q3 Budget Review'",
      "Prepare Notes diary proposals for meeting 'Q3 Budget Review'"],
    ['Enhancement scan complete (work 3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b)', 'Enhancement scan complete'],
    ['Scan meeting \'Weekly\' (12 segments) for facts', "Scan meeting 'Weekly' (12 segments) for facts"],
    ['Dana — the budget', 'Dana — the budget'],
  ])('%s', (text, want) => expect(withoutIds(text)).toBe(want));
});
