import { describe, expect, it } from 'vitest';
import { at } from '../../testing/meetings';
import {
  attendeesOf, attendeeWrites, calendarNames, dateChoice, defaultSlot, QUARTER_HOURS, suggestions, timeChoice, withAttendee,
  writesForDate, writesForEnd, writesForStart,
} from './scheduleModel';

process.env.TZ = 'Europe/Berlin';

const iso = (hour: number, minute = 0, dayShift = 0) => new Date(at(hour, minute, dayShift)).toISOString();
// A form's schedule from [hour, minute, dayShift] triples.
const slot = (start: number[] | null, end: number[] | null) => ({
  scheduled_start_at: start && iso(start[0], start[1], start[2]),
  scheduled_end_at: end && iso(end[0], end[1], end[2]),
});

describe('the default slot of a new prep', () => {
  it.each([
    { name: 'rounds up to the next quarter', now: at(10, 7), want: [iso(10, 15), iso(10, 45)] },
    { name: 'drops the seconds of a quarter', now: at(10, 45, 0, 30), want: [iso(10, 45), iso(11, 15)] },
    { name: 'rolls into the next hour', now: at(10, 52), want: [iso(11, 0), iso(11, 30)] },
    { name: 'rolls past midnight', now: at(23, 50), want: [iso(0, 0, 1), iso(0, 30, 1)] },
  ])('$name', ({ now, want }) => {
    expect(defaultSlot(now)).toEqual([['scheduled_start_at', want[0]], ['scheduled_end_at', want[1]]]);
  });

  it('is written as UTC ISO text', () => {
    expect(defaultSlot(at(10, 7))[0][1]).toBe('2026-06-17T08:15:00.000Z');
  });
});

describe('time and date choices', () => {
  it('offers the 96 quarter hours in 12-hour labels', () => {
    expect(QUARTER_HOURS).toHaveLength(96);
    expect(QUARTER_HOURS[0]).toEqual({ value: '00:00', label: '12:00 AM' });
    expect(QUARTER_HOURS[1]).toEqual({ value: '00:15', label: '12:15 AM' });
    expect(QUARTER_HOURS[4 * 9]).toEqual({ value: '09:00', label: '9:00 AM' });
    expect(QUARTER_HOURS[4 * 12]).toEqual({ value: '12:00', label: '12:00 PM' });
    expect(QUARTER_HOURS[95]).toEqual({ value: '23:45', label: '11:45 PM' });
  });

  it.each([
    { name: 'a UTC ISO text in local time', text: iso(14, 30), time: '14:30', date: '2026-06-17' },
    { name: 'a core UTC text', text: '2026-06-17 22:15:00', time: '00:15', date: '2026-06-18' },
    { name: 'a missing time', text: null, time: '09:00', date: '' },
    { name: 'an empty time', text: '', time: '09:00', date: '' },
    { name: 'an unreadable time', text: 'soon', time: '09:00', date: '' },
  ])('shows $name', ({ text, time, date }) => {
    expect(timeChoice(text)).toBe(time);
    expect(dateChoice(text)).toBe(date);
  });
});

describe('what a schedule choice writes', () => {
  const now = at(8);

  it.each([
    { name: 'a new start keeps the length', form: slot([10, 15], [11, 45]), time: '14:00', want: [iso(14), iso(15, 30)] },
    { name: 'a start without an end gets 30 minutes', form: slot([10, 15], null), time: '14:00', want: [iso(14), iso(14, 30)] },
    { name: 'an end before the start gets 30 minutes', form: slot([10, 15], [9, 0]), time: '14:00', want: [iso(14), iso(14, 30)] },
    { name: 'a start without a date lands today', form: slot(null, null), time: '13:15', want: [iso(13, 15), iso(13, 45)] },
    { name: 'the start\'s own date is kept', form: slot([10, 0, 3], [11, 0, 3]), time: '16:00', want: [iso(16, 0, 3), iso(17, 0, 3)] },
  ])('start: $name', ({ form, time, want }) => {
    expect(writesForStart(form, time, now)).toEqual([['scheduled_start_at', want[0]], ['scheduled_end_at', want[1]]]);
  });

  it.each([
    {
      name: 'an end before the start moves the start first',
      form: slot([10, 15], [10, 45]), time: '09:00',
      want: [['scheduled_start_at', iso(8, 30)], ['scheduled_end_at', iso(9)]],
    },
    {
      name: 'an end equal to the start moves it too',
      form: slot([10, 15], [10, 45]), time: '10:15',
      want: [['scheduled_start_at', iso(9, 45)], ['scheduled_end_at', iso(10, 15)]],
    },
    { name: 'a later end is written alone', form: slot([10, 15], [10, 45]), time: '12:00', want: [['scheduled_end_at', iso(12)]] },
  ])('end: $name', ({ form, time, want }) => {
    expect(writesForEnd(form, time, now)).toEqual(want);
  });

  it('a new date keeps both times as shown', () => {
    expect(writesForDate(slot([10, 15], [11, 0]), '2026-07-01')).toEqual([
      ['scheduled_start_at', new Date(2026, 6, 1, 10, 15).toISOString()],
      ['scheduled_end_at', new Date(2026, 6, 1, 11, 0).toISOString()],
    ]);
  });

  it('a new date on a prep without times uses 09:00 for both; an empty date clears both', () => {
    const nine = new Date(2026, 6, 1, 9, 0).toISOString();
    expect(writesForDate(slot(null, null), '2026-07-01')).toEqual([['scheduled_start_at', nine], ['scheduled_end_at', nine]]);
    expect(writesForDate(slot([10, 15], [11, 0]), '')).toEqual([['scheduled_start_at', ''], ['scheduled_end_at', '']]);
  });
});

describe('calendar names', () => {
  const cal = (display_name: string, over: object = {}) => ({ source_type: 'calendar', display_name, enabled: false, health: 'not_connected', ...over });

  it.each([
    { name: 'nothing connected and no calendar set', sources: [cal('Outlook')], current: null, want: ['Google Calendar'] },
    {
      name: 'enabled or connected calendars, then the prep\'s own, each once',
      sources: [cal('Work', { enabled: true }), cal('Family', { health: 'connected' }), cal('Off'),
        { source_type: 'notes', display_name: 'Notes', enabled: true }, cal('Work', { health: 'connected' })],
      current: 'Family',
      want: ['Work', 'Family'],
    },
    { name: 'only the prep\'s own', sources: [], current: 'Team calendar', want: ['Team calendar'] },
  ])('$name', ({ sources, current, want }) => {
    expect(calendarNames(sources, current)).toEqual(want);
  });
});

describe('attendees', () => {
  it('reads the names between commas, trimmed, without empty ones', () => {
    expect(attendeesOf(' Ana ,, Bo,  ')).toEqual(['Ana', 'Bo']);
    expect(attendeesOf(null)).toEqual([]);
  });

  it.each([
    { name: 'appends a trimmed name', names: ['Ana'], add: '  Bo ', want: ['Ana', 'Bo'] },
    { name: 'keeps a listed name once', names: ['Ana'], add: 'Ana', want: null },
    { name: 'ignores a blank name', names: ['Ana'], add: '   ', want: null },
  ])('$name', ({ names, add, want }) => {
    expect(withAttendee(names, add)).toEqual(want);
  });

  it('writes the names and then their number', () => {
    expect(attendeeWrites(['Ana', 'Bo'])).toEqual([['people', 'Ana, Bo'], ['attendee_count', '2']]);
    expect(attendeeWrites([])).toEqual([['people', ''], ['attendee_count', '0']]);
  });

  it('suggests known people by a part of the name in any case, not those listed', () => {
    const people = [{ id: '1', name: 'Dana Lee' }, { id: '2', name: 'Adam Smith' }, { id: '3', name: 'Bo' }];
    expect(suggestions(people, 'DA', ['Adam Smith']).map((p) => p.name)).toEqual(['Dana Lee']);
    expect(suggestions(people, '', []).map((p) => p.name)).toEqual(['Dana Lee', 'Adam Smith', 'Bo']);
  });
});
