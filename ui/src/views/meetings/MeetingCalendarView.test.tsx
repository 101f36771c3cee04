import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../../testing/fakeCore';
import { at, coreUtc, prep, session } from '../../testing/meetings';
import {
  blockBox, calendarNames, coversDay, dayLanes, eventItems, headerTitle, hourLabel, monthGrid, moveAnchor, placeOnDay, prepItems,
  sessionItems, shownItems, weekStart,
} from './calendarModel';
import { hoverText, MeetingCalendarView } from './MeetingCalendarView';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);
process.env.TZ = 'Europe/Berlin';

describe('calendar items', () => {
  it('gives a prep without an end 30 minutes and a session without one 60', () => {
    const [p] = prepItems([prep('p', { scheduled_start_at: coreUtc(at(9)), calendar_name: '' }), prep('loose')]);
    expect(p).toMatchObject({ end: at(9, 30), calendar: 'Manual', title: 'Prep p' });
    const [s] = sessionItems([session('s', at(9), null, { title: '' })]);
    expect(s).toMatchObject({ end: at(10), calendar: 'Recorded', title: 'Untitled meeting' });
  });

  it('draws 23:30 to 00:30 on both days, the second at the least length', () => {
    const [item] = sessionItems([session('s', at(23, 30), at(0, 30, 1))]);
    expect(placeOnDay(item, at(12))).toEqual({ startHour: 23.5, endHour: 24, length: 0.6 });
    expect(placeOnDay(item, at(12, 0, 1))).toEqual({ startHour: 0, endHour: 0.5, length: 0.6 });
    expect(placeOnDay(item, at(12, 0, 2))).toBeNull();
    expect(blockBox({ startHour: 23.5, endHour: 24, length: 0.6 }, 'week')).toEqual({ top: 23.5 * 64 + 4, height: 36 });
    expect(blockBox({ startHour: 2, endHour: 4, length: 2 }, 'day')).toEqual({ top: 166, height: 148 });
  });

  it('puts meetings at the same hour side by side, and one after them back across the column', () => {
    const lanes = dayLanes([
      { key: 'a', startHour: 9, endHour: 10 },
      { key: 'b', startHour: 9, endHour: 9.5 },
      { key: 'c', startHour: 9.75, endHour: 10.5 },
      { key: 'd', startHour: 11, endHour: 12 },
    ]);
    expect(Object.fromEntries(lanes)).toEqual({
      a: { lane: 0, lanes: 2 }, b: { lane: 1, lanes: 2 }, c: { lane: 1, lanes: 2 }, d: { lane: 0, lanes: 1 },
    });
    // Blocks drawn at their least height still overlap on screen.
    expect(dayLanes([{ key: 'x', startHour: 9, endHour: 9.1 }, { key: 'y', startHour: 9.2, endHour: 9.3 }]).get('y')).toEqual({ lane: 1, lanes: 2 });
  });

  it('keeps an all-day event on its calendar dates wherever the reader is, and a timed one at its time', () => {
    const [offsite, sync] = eventItems([
      { id: 'o', source_id: 'ics_files', title: 'Team offsite', start_at: '2026-03-05T00:00:00Z', end_at: '2026-03-07T00:00:00Z', calendar: null, location: null, all_day: true },
      { id: 's', source_id: 'ics_files', title: 'Weekly sync', start_at: '2026-03-05T14:00:00Z', end_at: null, calendar: 'Work', location: null, all_day: false },
    ]);
    expect(offsite).toMatchObject({ type: 'event', allDay: true, calendar: 'Calendar', start: new Date(2026, 2, 5).getTime() });
    expect([4, 5, 6, 7].map((d) => coversDay(offsite, new Date(2026, 2, d, 12).getTime()))).toEqual([false, true, true, false]);
    expect(sync).toMatchObject({ start: Date.UTC(2026, 2, 5, 14), end: Date.UTC(2026, 2, 5, 14, 30), calendar: 'Work' });
    expect(calendarNames([], [], [{ ...sync, calendar: 'Work' } as never])).toEqual(['Work']);
  });

  it('leaves out an item that ends at the day\'s start', () => {
    const [item] = sessionItems([session('s', at(23, 0, -1), at(0, 0))]);
    expect(placeOnDay(item, at(12))).toBeNull();
  });

  it('names the calendars in order, Manual last, and filters only preps by them', () => {
    const preps = [prep('a', { calendar_name: 'Team' }), prep('b', { calendar_name: '' }), prep('c', { calendar_name: 'Team' })];
    const sources = [
      { source_type: 'calendar', display_name: 'Google Calendar', enabled: false, health: 'connected' },
      { source_type: 'calendar', display_name: 'Outlook Calendar', enabled: false, health: 'error' },
      { source_type: 'notes', display_name: 'Notes folder', enabled: true },
    ];
    expect(calendarNames(sources, preps)).toEqual(['Google Calendar', 'Team', 'Manual']);
    const items = [
      ...prepItems([prep('m', { scheduled_start_at: coreUtc(at(9)) }), prep('t', { scheduled_start_at: coreUtc(at(9)), calendar_name: 'Team' })]),
      ...sessionItems([session('s', at(8), at(9))]),
    ];
    expect(shownItems(items, new Set(['Team'])).map((i) => i.id)).toEqual(['t', 's']);
  });

  it.each([
    { h: 0, want: '12 AM' }, { h: 1, want: '1 AM' }, { h: 11, want: '11 AM' }, { h: 12, want: '12 PM' }, { h: 13, want: '1 PM' }, { h: 23, want: '11 PM' },
  ])('hour $h reads $want', ({ h, want }) => {
    expect(hourLabel(h)).toBe(want);
  });

  it('starts weeks on Monday and months on the Monday on or before the first', () => {
    expect(new Date(weekStart(at(9, 0, 4))).getDate()).toBe(15);   // Sunday 21 June
    const june = monthGrid(at(9));   // 1 June 2026 is a Monday
    expect(new Date(june[0]).getDate()).toBe(1);
    expect(june).toHaveLength(35);
    const july = monthGrid(at(9, 0, 20));   // 1 July is a Wednesday, 31 July a Friday
    expect([new Date(july[0]).getMonth(), new Date(july[0]).getDate()]).toEqual([5, 29]);
    expect(new Date(july[july.length - 1]).getDate()).toBe(2);
  });

  it('moves by a day, a week or a month, and titles each layout', () => {
    expect(headerTitle(at(9), 'week')).toBe('Week of Jun 15');
    expect(headerTitle(at(9), 'day')).toBe('Wednesday, June 17');
    expect(headerTitle(moveAnchor(at(9), 'month', 1), 'month')).toBe('July 2026');
    expect(moveAnchor(at(9), 'week', -1)).toBe(at(9, 0, -7));
    expect(moveAnchor(at(9), 'day', 1)).toBe(at(9, 0, 1));
  });
});

describe('hover texts', () => {
  beforeEach(() => fakeCore.reset());
  const [prepItem] = prepItems([prep('p', { scheduled_start_at: coreUtc(at(9)) })]);
  const [sessionItem] = sessionItems([session('s', at(8), at(9))]);

  type Table = Parameters<typeof fakeCore.install>[0];
  it.each<{ name: string; table: Table; item: string; want: string }>([
    { name: 'briefing notes', table: { get_meeting_prep: () => ({ generated_notes: 'Bring the numbers' }) }, item: 'prep', want: 'Bring the numbers' },
    { name: 'a prep without notes', table: { get_meeting_prep: () => ({ generated_notes: '' }) }, item: 'prep', want: 'No research briefing notes compiled yet.' },
    { name: 'a failed prep read', table: {}, item: 'prep', want: 'No research briefing notes compiled yet.' },
    { name: 'the first summary', table: { get_local_insights: () => [[1, 'topic', 'x'], [2, 'summary', 'We agreed'], [3, 'summary', 'later']] }, item: 'session', want: 'We agreed' },
    { name: 'no summary', table: { get_local_insights: () => [[1, 'topic', 'x']] }, item: 'session', want: 'Recorded meeting. Open to view transcript and coaching insights.' },
    { name: 'a failed insight read', table: {}, item: 'session', want: 'Recorded meeting. Open to view transcript and coaching insights.' },
  ])('$name', async ({ table, item, want }) => {
    fakeCore.install(table);
    expect(await hoverText(item === 'prep' ? prepItem : sessionItem)).toBe(want);
  });
});

describe('MeetingCalendarView', () => {
  beforeEach(() => {
    fakeCore.reset();
    vi.useFakeTimers();
    vi.setSystemTime(at(10));
    fakeCore.install({
      list_meeting_preps: () => [prep('m', { title: 'Manual prep', scheduled_start_at: coreUtc(at(14)) })],
      get_sessions: () => [session('s', at(8), at(9), { title: 'Standup' })],
      get_integrations_home: () => { throw new Error('Command not implemented yet'); },
    });
  });
  afterEach(() => vi.useRealTimers());
  const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

  it('hides preps of an unticked calendar, never recordings, and a reload ticks all again', async () => {
    const props = { onNewMeeting: vi.fn(), onPrepMeeting: vi.fn(), onOpenSession: vi.fn() };
    const view = render(<MeetingCalendarView {...props} />);
    expect(screen.getByText('Loading your schedule...')).toBeTruthy();
    await flush();
    // The half-hour prep is too short for more than its title.
    expect(screen.getAllByTestId('calendar-block').map((b) => b.textContent)).toEqual(['Manual prep', 'Standup08:00 AM']);
    fireEvent.click(screen.getByRole('button', { name: 'Calendars' }));
    fireEvent.click(screen.getByRole('checkbox', { name: 'Manual' }));
    expect(screen.getAllByTestId('calendar-block').map((b) => b.textContent)).toEqual(['Standup08:00 AM']);
    view.rerender(<MeetingCalendarView {...props} refreshKey={1} />);
    await flush();
    expect(screen.getByRole('checkbox', { name: 'Manual' })).toHaveProperty('checked', true);
    expect(screen.getAllByTestId('calendar-block')).toHaveLength(2);
    fireEvent.click(screen.getByText('Standup'));
    expect(props.onOpenSession).toHaveBeenCalledWith('s');
    fireEvent.click(screen.getByText('Manual prep'));
    expect(props.onPrepMeeting).toHaveBeenCalledWith('m');
  });

  it('shows the hover card and drops an answer that comes after the pointer left', async () => {
    let answer: (v: unknown) => void = () => undefined;
    fakeCore.install({ get_local_insights: () => new Promise((r) => { answer = r; }) });
    render(<MeetingCalendarView onNewMeeting={vi.fn()} onPrepMeeting={vi.fn()} onOpenSession={vi.fn()} />);
    await flush();
    const block = screen.getByText('Standup').closest('button')!;
    fireEvent.mouseEnter(block);
    expect(screen.getByRole('tooltip').textContent).toContain('Loading briefing details...');
    fireEvent.mouseLeave(block);
    expect(screen.queryByRole('tooltip')).toBeNull();
    await act(async () => answer([[1, 'summary', 'Late answer']]));
    expect(screen.queryByText('Late answer')).toBeNull();
    fireEvent.mouseEnter(block);
    await act(async () => answer([[1, 'summary', 'Fresh answer']]));
    expect(screen.getByRole('tooltip').textContent).toContain('Fresh answer');
    expect(screen.getByRole('tooltip').textContent).toContain('Source: Recorded');
  });

  it('lays the month out from Monday with ticks before recordings', async () => {
    render(<MeetingCalendarView onNewMeeting={vi.fn()} onPrepMeeting={vi.fn()} onOpenSession={vi.fn()} />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'month' }));
    expect(screen.getByText('June 2026')).toBeTruthy();
    const grid = screen.getByTestId('month-grid');
    expect(grid.querySelector('[data-day]')?.getAttribute('data-day')).toBe('1');
    expect(screen.getByTitle('Standup (08:00 AM)').textContent).toBe('✓ Standup');
  });
});
