import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../../testing/fakeCore';
import { at, coreUtc, prep, session } from '../../testing/meetings';
import { archiveGroups, monograms, sessionRow, summaryLine } from './archiveModel';
import { MeetingsArchiveList } from './MeetingsArchiveList';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);
process.env.TZ = 'Europe/Berlin';

const now = at(10);

describe('summaryLine', () => {
  it.each([
    { name: 'one of 90 minutes', sessions: [session('a', at(8), at(9, 30))], preps: 0, want: '1 meeting · 2 hours of conversation.' },
    { name: '10 and 15 minutes', sessions: [session('a', at(8), at(8, 10)), session('b', at(9), at(9, 15))], preps: 0, want: '2 meetings · 0 hours of conversation.' },
    { name: 'an open one and a prep', sessions: [session('a', at(7), null), session('b', at(8), at(9))], preps: 1, want: '3 meetings · 1 hour of conversation.' },
    { name: 'an end before the start adds nothing', sessions: [session('a', at(9), at(8)), session('b', at(7), at(9))], preps: 0, want: '2 meetings · 2 hours of conversation.' },
    { name: 'nothing', sessions: [], preps: 0, want: 'No recordings yet.' },
  ])('$name', ({ sessions, preps, want }) => {
    expect(summaryLine(sessions, preps, now)).toBe(want);
  });
});

describe('archive rows and groups', () => {
  it('shows an open session as live and in progress, grouped by its start', () => {
    const row = sessionRow(session('a', at(9, 5, -1), null, { total_segments: 3 }), now);
    expect(row).toMatchObject({ time: '09:05', tags: ['in progress', '3 segments'], status: { label: '● live', colour: '#d96a3c' } });
    expect(archiveGroups([], [session('a', at(9, 5, -1), null)], now)[0].label).toBe('Yesterday');
  });

  it('tags a closed session with its minutes, and marks it ready only with segments', () => {
    expect(sessionRow(session('a', at(8), at(8, 0, 0, 20), { total_segments: 0 }), now)).toMatchObject({ tags: ['closed', '1m'], status: null });
    expect(sessionRow(session('a', at(8), at(9, 30)), now)).toMatchObject({ tags: ['closed', '90m', '4 segments'], status: { label: 'ready' } });
  });

  it('groups by the end, newest first, and keeps each row\'s start time', () => {
    const groups = archiveGroups(
      [prep('p', { title: 'Pricing', created_at: coreUtc(at(11, 0, -3)) })],
      [session('late', at(23, 0, -1), at(0, 40)), session('old', at(9, 0, -20), at(10, 0, -20))],
      now,
    );
    expect(groups.map((g) => [g.label, g.rows.map((r) => `${r.id} ${r.time}`)])).toEqual([
      ['Today', ['late 23:00']],
      ['Sunday', ['p 11:00']],
      ['May 28', ['old 09:00']],
    ]);
    expect(groups[1].rows[0]).toMatchObject({ tags: ['upcoming'], status: { label: 'prep ready' }, isUpcoming: true });
  });

  it('gives an untitled session no monograms, a titled one two from its first letters', () => {
    expect(sessionRow(session('a', at(8), at(9), { title: '' }), now)).toMatchObject({ title: 'Untitled', initials: [] });
    expect(monograms('A', 2)).toHaveLength(2);
    expect(monograms('Ab', 2)[1]).toBe(monograms('bA', 3)[1]);
    expect(monograms('Ab', 1)[0]).not.toBe(monograms('Ab', 2)[1]);
  });
});

describe('MeetingsArchiveList', () => {
  beforeEach(() => {
    fakeCore.reset();
    vi.useFakeTimers();
    vi.setSystemTime(now);
  });
  afterEach(() => vi.useRealTimers());

  it('loads once, counts what it got and opens rows by kind', async () => {
    fakeCore.install({
      get_sessions: () => [session('a', at(8), at(9, 30), { title: 'Standup' })],
      list_meeting_preps: () => [prep('p', { title: 'Pricing' }), prep('done', { status: 'done' })],
    });
    const props = { onOpenSession: vi.fn(), onPrepMeeting: vi.fn(), onNewMeeting: vi.fn() };
    render(<MeetingsArchiveList {...props} />);
    expect(screen.getByText('Loading meetings...')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole('heading').textContent).toBe('2 meetings · 2 hours of conversation.');
    fireEvent.click(screen.getByText('Standup'));
    expect(props.onOpenSession).toHaveBeenCalledWith('a', 'Standup');
    fireEvent.click(screen.getByText('Pricing'));
    expect(props.onPrepMeeting).toHaveBeenCalledWith('p');
    expect(screen.getByRole('button', { name: '1:1s' })).toHaveProperty('disabled', true);
  });

  it('invites the first recording when both lists fail', async () => {
    fakeCore.install({ get_sessions: () => { throw new Error('locked'); } });
    const onNewMeeting = vi.fn();
    render(<MeetingsArchiveList onOpenSession={vi.fn()} onPrepMeeting={vi.fn()} onNewMeeting={onNewMeeting} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(screen.getByRole('button', { name: 'Start the first one' }));
    expect(onNewMeeting).toHaveBeenCalled();
  });
});
