import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AgentActivity } from '../../ipc-types';
import { fakeCore } from '../../testing/fakeCore';
import { group, snapshot, task } from '../../testing/activity';
import { ActivityBuckets, ActivityFeed } from './ActivityFeed';
import { bucketed, groupName } from './activityModel';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);
process.env.TZ = 'Europe/Berlin';

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const polls = () => fakeCore.calls('get_agent_activity').length;

async function show(snap: AgentActivity | (() => AgentActivity), over: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  fakeCore.install({
    get_agent_activity: typeof snap === 'function' ? snap : () => snap,
    approve_task: () => 'Approved',
    dismiss_task: () => 'Dismissed',
    respond_to_task: () => 'Thanks',
    set_research_preference: () => null,
    get_older_activity: ({ offset, limit }) =>
      Array.from({ length: Math.max(0, Math.min(Number(limit), 45 - Number(offset))) }, (_, n) =>
        task(`old-${Number(offset) + n}`, { description: `Older task ${Number(offset) + n}` })),
    ...over,
  });
  const view = render(<ActivityFeed />);
  await flush();
  return view;
}

const card = (label: string) => screen.getByRole('article', { name: label });

describe('ActivityFeed', () => {
  beforeEach(() => {
    fakeCore.reset();
    vi.useFakeTimers();
    vi.setSystemTime(Date.UTC(2026, 5, 17, 12, 0, 0));
  });
  afterEach(() => vi.useRealTimers());

  it('says so while loading and when there is nothing yet', async () => {
    let answer: (s: AgentActivity) => void = () => undefined;
    await show(() => new Promise<AgentActivity>((resolve) => { answer = resolve; }) as never);
    expect(screen.getByText('Loading activity...')).toBeTruthy();
    answer(snapshot({ older_count: 0 }));
    await flush();
    expect(screen.getByText('No background activity yet')).toBeTruthy();
  });

  it('shows only the counters above zero', async () => {
    await show(snapshot({ facts_today: 3, pending: 0, needs_approval: 2, groups: [group('fintech')] }));
    const header = screen.getByRole('banner');
    expect(within(header).getByText('3 facts today')).toBeTruthy();
    expect(within(header).getByText('2 needs steering')).toBeTruthy();
    expect(within(header).queryByText(/pending/)).toBeNull();
  });

  it('sorts groups into buckets with their task sums, and a bucket folds', async () => {
    await show(snapshot({
      groups: [
        group('dana_lee', { group_kind: 'person', task_count: 4 }),
        group('prep-9f', { task_count: 2 }),
        group('fintech', { task_count: 5 }),
        group('q3', { group_kind: 'concept', task_count: 1 }),
      ],
      ungrouped: [task('u1'), task('u2'), task('u3')],
    }));
    const buckets = screen.getAllByRole('region').filter((r) => r.getAttribute('aria-label') !== 'Background Activity');
    expect(buckets.map((b) => [b.getAttribute('aria-label'), within(b).getAllByRole('button')[0].textContent])).toEqual([
      ['Domains & Industries', 'Domains & Industries6 tasks'],
      ['Meetings & Briefings', 'Meetings & Briefings2 tasks'],
      ['People & Relationships', 'People & Relationships4 tasks'],
      ['System & Operations', 'System & Operations3 tasks'],
    ]);
    expect(within(buckets[0]).getAllByRole('article').map((a) => a.getAttribute('aria-label'))).toEqual(['Fintech', 'Q3']);

    // The tasks of no group make one card with no research control, even under the pointer.
    fireEvent.mouseEnter(card('System Operations'));
    expect(within(card('System Operations')).queryByRole('group', { name: 'Research' })).toBeNull();
    expect(within(card('System Operations')).queryByText('Researching')).toBeNull();

    fireEvent.click(within(buckets[0]).getAllByRole('button')[0]);
    expect(screen.queryByRole('article', { name: 'Fintech' })).toBeNull();
  });

  it('draws a long feed a screenful first, then every card in order, kept through polls and folds', async () => {
    const busy = snapshot({
      groups: Array.from({ length: 40 }, (_, g) => group(`topic_${g}`, {
        group_kind: ['topic', 'person', 'company', 'meeting'][g % 4],
        tasks: Array.from({ length: 1 + (g % 5) }, (_, n) => task(`t${g}-${n}`, { description: `Task ${n} of ${g}` })),
      })),
      ungrouped: [task('u1')],
    });
    const all = bucketed(busy).flatMap((b) => b.groups.map(groupName));
    const drawn = () => screen.queryAllByRole('article').map((a) => a.getAttribute('aria-label'));
    const noop = () => undefined;
    const buckets = (snap: AgentActivity) => (
      <ActivityBuckets snapshot={snap} now={Date.now()} drafts={{}} onDraft={noop} onRespond={noop} onApprove={noop}
        onDismiss={noop} onSteer={noop} />
    );
    // Nothing but the drawing waits on a timer here; each step asks for the next once drawn.
    const idle = async () => {
      while (vi.getTimerCount() > 0) await act(() => vi.runOnlyPendingTimersAsync());
    };
    const view = render(buckets(busy));
    const first = drawn();
    expect(first.length).toBeGreaterThan(2);
    expect(first.length).toBeLessThan(all.length);
    expect(first).toEqual(all.slice(0, first.length));
    // Every bucket's head and task count is there from the start.
    expect(screen.getByRole('button', { name: /^People & Relationships\d+ tasks$/ })).toBeTruthy();
    await idle();
    expect(drawn()).toEqual(all);
    expect(screen.getAllByText(/^Task \d+ of \d+$/)).toHaveLength(busy.groups.reduce((n, g) => n + Math.min(g.tasks.length, 3), 0));

    view.rerender(buckets(structuredClone(busy)));
    expect(drawn()).toEqual(all);
    const people = screen.getByRole('region', { name: 'People & Relationships' });
    fireEvent.click(within(people).getAllByRole('button')[0]);
    expect(within(people).queryAllByRole('article')).toEqual([]);
    fireEvent.click(within(people).getAllByRole('button')[0]);
    await idle();
    expect(drawn()).toEqual(all);
  });

  it('shows a group\'s first three tasks and how many more there are', async () => {
    const tasks = ['a', 'b', 'c', 'd', 'e'].map((id) => task(id, { description: `Look into ${id}` }));
    await show(snapshot({ groups: [group('fintech', { tasks, task_count: 5 })] }));
    expect(within(card('Fintech')).getByText('Look into c')).toBeTruthy();
    expect(within(card('Fintech')).queryByText('Look into d')).toBeNull();
    expect(within(card('Fintech')).getByText('+2 more tasks')).toBeTruthy();
  });

  it.each([
    { length: 221, more: true },
    { length: 220, more: false },
  ])('a result of $length characters has Show more: $more', async ({ length, more }) => {
    await show(snapshot({ groups: [group('fintech', { tasks: [task('a', { result: 'x'.repeat(length) })] })] }));
    expect(screen.queryByRole('button', { name: 'Show more' }) !== null).toBe(more);
    if (more) {
      fireEvent.click(screen.getByRole('button', { name: 'Show more' }));
      expect(screen.getByRole('button', { name: 'Show less' })).toBeTruthy();
    }
  });

  it('counts the facts a task updated', async () => {
    await show(snapshot({ groups: [group('fintech', { tasks: [task('a', { facts_affected: 1 }), task('b', { facts_affected: 2 }), task('c')] })] }));
    expect(screen.getByText('1 fact updated')).toBeTruthy();
    expect(screen.getByText('2 facts updated')).toBeTruthy();
    expect(screen.getAllByText(/updated$/)).toHaveLength(2);
  });

  it('approves and refuses a waiting task, reloading after each', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const waiting = task('t1', { status: 'needs_approval', task_type: 'user_review', description: 'Merge **Dana** and **Dana Lee**?' });
    await show(snapshot({ groups: [group('dana_lee', { group_kind: 'person', tasks: [waiting] })] }), {
      dismiss_task: () => { throw new Error('Task not found'); },
    });
    const before = polls();
    fireEvent.click(screen.getByRole('button', { name: 'Yes' }));
    await flush();
    expect(fakeCore.calls('approve_task')).toEqual([{ taskId: 't1' }]);
    expect(polls()).toBe(before + 1);
    fireEvent.click(screen.getByRole('button', { name: 'No' }));
    await flush();
    expect(fakeCore.calls('dismiss_task')).toEqual([{ taskId: 't1' }]);
    expect(log).toHaveBeenCalledWith('Dismiss failed:', expect.anything());
    expect(polls()).toBe(before + 1);
    expect(within(screen.getByRole('article', { name: 'Dana lee' })).getByRole('alert').textContent).toBe('Task not found');
  });

  it('asks for a reply instead of Yes or No when the task asks a question; the draft survives polls', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let fail = true;
    const question = task('t2', { status: 'needs_approval', description: 'Do you know Dana\'s full name?' });
    await show(snapshot({ groups: [group('dana', { group_kind: 'person', tasks: [question] })] }), {
      respond_to_task: () => {
        if (fail) throw new Error('Model not ready');
        return 'Thanks';
      },
    });
    expect(screen.queryByRole('button', { name: 'Yes' })).toBeNull();
    const reply = screen.getByRole('textbox', { name: 'Reply' }) as HTMLInputElement;
    expect(reply.placeholder).toBe('Add context...');
    fireEvent.change(reply, { target: { value: '   ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    await flush();
    expect(fakeCore.calls('respond_to_task')).toEqual([]);

    fireEvent.change(reply, { target: { value: ' Dana Lee-Park ' } });
    await advance(10_000);
    expect((screen.getByRole('textbox', { name: 'Reply' }) as HTMLInputElement).value).toBe(' Dana Lee-Park ');
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Reply' }), { key: 'Enter' });
    await flush();
    expect(log).toHaveBeenCalledWith('Respond failed:', expect.anything());
    expect((screen.getByRole('textbox', { name: 'Reply' }) as HTMLInputElement).value).toBe(' Dana Lee-Park ');

    fail = false;
    const before = polls();
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    await flush();
    expect(fakeCore.calls('respond_to_task').at(-1)).toEqual({ taskId: 't2', response: 'Dana Lee-Park' });
    expect((screen.getByRole('textbox', { name: 'Reply' }) as HTMLInputElement).value).toBe('');
    expect(polls()).toBe(before + 1);
  });

  it('steers research from the chip that gives way to three buttons under the pointer', async () => {
    await show(snapshot({ groups: [group('fintech', { preference: 'prioritize' })] }), {
      set_research_preference: () => { throw new Error('locked'); },
    });
    expect(within(card('Fintech')).getByText('Prioritized')).toBeTruthy();
    fireEvent.mouseEnter(card('Fintech'));
    const controls = within(card('Fintech')).getByRole('group', { name: 'Research' });
    expect(within(controls).getAllByRole('button').map((b) => [b.title, b.getAttribute('aria-pressed')])).toEqual([
      ['Qel will continue normal background research here', 'false'],
      ['Do not research this domain', 'false'],
      ['Prioritize research on this domain (70% effort)', 'true'],
    ]);
    const before = polls();
    fireEvent.click(within(controls).getByTitle('Do not research this domain'));
    await flush();
    expect(fakeCore.calls('set_research_preference')).toEqual([{ entity: 'fintech', preference: 'stop' }]);
    expect(polls()).toBe(before + 1);
    fireEvent.mouseLeave(card('Fintech'));
    expect(within(card('Fintech')).getByText('Prioritized')).toBeTruthy();
  });

  it('names a meeting\'s tasks by the meeting, offers no research steering there, and no queue names', async () => {
    const ingest = task('t1', { task_type: 'notes_ingest_meeting', result: 'Prepared 0 Notes proposal(s)', activity_status: 'preparing Notes proposals' });
    await show(snapshot({
      groups: [
        group('5f0c2b8e-1a2b-4c3d-8e9f-0a1b2c3d4e5f', { group_kind: 'meeting', group_label: 'Acme renewal', tasks: [ingest] }),
        group('6a1d3c9f-2b3c-4d4e-9f0a-1b2c3d4e5f60', { group_kind: 'meeting', group_label: '', tasks: [task('t2')] }),
      ],
    }));
    const named = card('Acme renewal');
    expect(within(named).getByText('Notes Proposals')).toBeTruthy();
    expect(within(named).queryByText('Researching')).toBeNull();
    fireEvent.mouseEnter(named);
    expect(within(named).queryByRole('group', { name: 'Research' })).toBeNull();
    expect(card('Untitled meeting')).toBeTruthy();
    expect(document.body.textContent).not.toMatch(/notes_ingest_meeting|5f0c2b8e/i);
  });

  it('pages older activity 30 at a time until the count is reached', async () => {
    await show(snapshot({ groups: [group('fintech')], older_count: 45 }));
    fireEvent.click(screen.getByRole('button', { name: 'Show 45 older items' }));
    await flush();
    const older = () => screen.getByRole('region', { name: 'Older Activity' });
    expect(within(older()).getAllByText(/^Older task/)).toHaveLength(30);
    fireEvent.click(screen.getByRole('button', { name: 'Load more' }));
    await flush();
    expect(within(older()).getAllByText(/^Older task/)).toHaveLength(45);
    expect(screen.queryByRole('button', { name: 'Load more' })).toBeNull();
    expect(fakeCore.calls('get_older_activity')).toEqual([{ offset: 0, limit: 30 }, { offset: 30, limit: 30 }]);
  });

  it('opens the older section empty when its first page fails', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await show(snapshot({ groups: [group('fintech')], older_count: 5 }), {
      get_older_activity: () => { throw new Error('database is locked'); },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Show 5 older items' }));
    await flush();
    expect(log).toHaveBeenCalledWith('Failed to load older activity:', expect.anything());
    expect(screen.getByRole('region', { name: 'Older Activity' })).toBeTruthy();
    expect(within(screen.getByRole('region', { name: 'Older Activity' })).queryByText(/^Older task/)).toBeNull();
  });

  it('polls every 10 s and keeps the last snapshot when a load fails', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let fail = false;
    let status = 'in_progress';
    const view = await show(() => {
      if (fail) throw new Error('database is locked');
      return snapshot({ groups: [group('fintech', { tasks: [task('a', { status, completed_at: '2026-06-17 11:55:00' })] })] });
    });
    expect(within(card('Fintech')).getByText('5m ago')).toBeTruthy();
    expect(within(card('Fintech')).getByText('running...')).toBeTruthy();
    status = 'done';
    await advance(10_000);
    expect(within(card('Fintech')).getByText('completed')).toBeTruthy();
    fail = true;
    await advance(10_000);
    expect(polls()).toBe(3);
    expect(log).toHaveBeenCalledWith('Failed to load activity:', expect.anything());
    expect(card('Fintech')).toBeTruthy();
    view.unmount();
    await advance(30_000);
    expect(polls()).toBe(3);
  });
});
