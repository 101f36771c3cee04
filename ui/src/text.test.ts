import { describe, expect, it } from 'vitest';
import { at, prep, session } from './testing/meetings';
import { counted, meetingLength, meetingTitle, UNTITLED_MEETING } from './text';
import { prepRow, sessionRow } from './views/meetings/archiveModel';
import { prepItems, sessionItems } from './views/meetings/calendarModel';
import { detailDuration } from './views/meetings/detailModel';
import { closedMinutes, plainHit } from './views/meetings/homeModel';
import { sessionLength } from './views/meetings/timeText';

const now = at(12);

// One meeting read by every view that names its length or its missing title must read the same.
describe('a meeting as every view names it', () => {
  const meeting = session('m', at(9), at(9, 4, 0, 32), { title: '' });

  it('gives one length for 272 seconds', () => {
    expect({
      list: sessionLength(meeting, now),
      detail: detailDuration(meeting, now),
      home: closedMinutes(meeting, now),
      archive: sessionRow(meeting, now).tags[1],
    }).toEqual({ list: '4m', detail: '4m', home: '4m', archive: '4m' });
  });

  it('gives one name to a meeting without a title', () => {
    expect(new Set([
      meetingTitle(meeting.title),
      meetingTitle('   '),
      sessionRow(meeting, now).title,
      prepRow(prep('p', { title: '' }), now).title,
      plainHit(meeting, now).title,
      sessionItems([meeting])[0].title,
      prepItems([prep('p', { title: null, scheduled_start_at: new Date(at(10)).toISOString() })])[0].title,
    ])).toEqual(new Set([UNTITLED_MEETING]));
    expect(meetingTitle('Acme sync')).toBe('Acme sync');
  });

  it.each([
    [0, '0s'],
    [59.9, '59s'],
    [272, '4m'],
    [3599, '59m'],
    [3600, '1h 0m'],
    [3725, '1h 2m'],
    [-5, '0s'],
    [Number.NaN, '0s'],
  ])('%s seconds read %s', (seconds, want) => {
    expect(meetingLength(seconds)).toBe(want);
  });
});

describe('counted', () => {
  it.each([
    [0, '0 segments'],
    [1, '1 segment'],
    [2, '2 segments'],
  ])('%d → %s', (n, want) => expect(counted(n, 'segment')).toBe(want));

  it('takes an irregular plural', () => expect(counted(1, 'more task', 'more tasks')).toBe('1 more task'));
});
