import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../../testing/fakeCore';
import { at, coreUtc, prep, session } from '../../testing/meetings';
import { archiveGroups, initialsOf, prepRow, sessionRow, summaryLine } from './archiveModel';
import { MeetingsArchiveList } from './MeetingsArchiveList';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);
process.env.TZ = 'Europe/Berlin';

const now = at(10);

describe('summaryLine', () => {
  it.each([
    { name: 'one of 90 minutes', sessions: [session('a', at(8), at(9, 30))], preps: 0, want: '1 meeting · 1h 30m of conversation.' },
    // Under an hour in all is still conversation: never "0 hours".
    { name: '10 and 15 minutes', sessions: [session('a', at(8), at(8, 10)), session('b', at(9), at(9, 15))], preps: 0, want: '2 meetings · 25m of conversation.' },
    { name: 'one of 272 seconds', sessions: [session('a', at(8), at(8, 4, 0, 32))], preps: 0, want: '1 meeting · 4m of conversation.' },
    { name: 'an open one and a prep', sessions: [session('a', at(7), null), session('b', at(8), at(9))], preps: 1, want: '3 meetings · 1h 0m of conversation.' },
    { name: 'an end before the start adds nothing', sessions: [session('a', at(9), at(8)), session('b', at(7), at(9))], preps: 0, want: '2 meetings · 2h 0m of conversation.' },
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

  it('tags a closed session with its length, and marks it ready only with segments', () => {
    expect(sessionRow(session('a', at(8), at(8, 0, 0, 20), { total_segments: 0 }), now)).toMatchObject({ tags: ['closed', '20s'], status: null });
    expect(sessionRow(session('a', at(8), at(9, 30)), now)).toMatchObject({ tags: ['closed', '1h 30m', '4 segments'], status: { label: 'ready' } });
  });

  it('lists a planned meeting at its planned start, tomorrow and later under their own days', () => {
    const groups = archiveGroups(
      [
        prep('tomorrow', { scheduled_start_at: new Date(at(14, 30, 1)).toISOString(), created_at: coreUtc(at(9, 59)) }),
        prep('later', { scheduled_start_at: new Date(at(9, 0, 3)).toISOString() }),
        prep('unscheduled', { created_at: coreUtc(at(9, 0)) }),
      ],
      [session('a', at(8), at(8, 30))],
      now,
    );
    expect(groups.map((g) => [g.label, g.rows.map((r) => `${r.id} ${r.time}`)])).toEqual([
      ['Saturday, June 20', ['later 09:00']],
      ['Tomorrow', ['tomorrow 14:30']],
      ['Today', ['unscheduled 09:00', 'a 08:00']],
    ]);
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

  // Faces stand for people: a prep's attendees, never letters of a title.
  it('draws a prep\'s attendees and nobody for a recorded meeting', () => {
    expect(sessionRow(session('a', at(8), at(9), { title: 'Acme Weekly' }), now)).toMatchObject({ attendees: [], extraCount: 0 });
    expect(prepRow(prep('p', { people: 'Dana Lee, pat, , Maria de la Cruz, Lee' }), now)).toMatchObject({
      attendees: [{ name: 'Dana Lee', initials: 'DL' }, { name: 'pat', initials: 'P' }, { name: 'Maria de la Cruz', initials: 'MC' }],
      extraCount: 1,
    });
    expect(prepRow(prep('p', { people: '' }), now).attendees).toEqual([]);
    expect(initialsOf('élodie  martin')).toBe('ÉM');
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
    expect(screen.getByRole('heading').textContent).toBe('2 meetings · 1h 30m of conversation.');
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
