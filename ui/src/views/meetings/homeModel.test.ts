// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { at, coreUtc, prep, session } from '../../testing/meetings';
import {
  dayLabel, headline, laterCaption, liveSession, planningDay, recentlyClosed, relativeTime, scheduleLabel, upNextCaption,
} from './homeModel';

process.env.TZ = 'Europe/Berlin';
const now = at(10);

describe('greeting and headline', () => {
  it.each([
    { time: at(4, 59), shown: 0, live: false, want: 'Late tonight. The room is quiet.' },
    { time: at(5), shown: 1, live: false, want: 'Good morning. One thing on the table.' },
    { time: at(11, 59, 0, 50), shown: 2, live: false, want: 'Good morning. Two things on the table.' },
    { time: at(12), shown: 3, live: true, want: 'Good afternoon. Three things on the table.' },
    { time: at(17), shown: 4, live: false, want: 'Good evening. 4 things on the table.' },
    { time: at(20, 59), shown: 0, live: true, want: 'Good evening.' },
    { time: at(21), shown: 0, live: false, want: 'Tonight. The room is quiet.' },
  ])('$want', ({ time, shown, live, want }) => {
    expect(headline(time, shown, live)).toBe(want);
  });
});

describe('planningDay', () => {
  const loose = prep('loose', { created_at: coreUtc(at(9, 0, -2)) });
  const older = prep('older', { created_at: coreUtc(at(9, 0, -5)) });

  it.each([
    {
      name: 'a prep today',
      preps: [prep('today', { scheduled_start_at: coreUtc(at(15)) }), prep('tomorrow', { scheduled_start_at: coreUtc(at(9, 0, 1)) }), loose],
      title: 'Today', ids: ['today', 'loose'], upNext: 'Up Next', later: 'Later · in the queue',
    },
    {
      name: 'only tomorrow',
      preps: [loose, prep('tomorrow', { scheduled_start_at: coreUtc(at(9, 0, 1)) })],
      title: 'Tomorrow', ids: ['tomorrow', 'loose'], upNext: 'Tomorrow', later: 'Later · tomorrow',
    },
    {
      name: 'only yesterday',
      preps: [loose, prep('past', { scheduled_start_at: coreUtc(at(16, 0, -1)) }), prep('next-week', { scheduled_start_at: coreUtc(at(9, 0, 6)) })],
      title: 'Tuesday, Jun 16', ids: ['past', 'loose'], upNext: 'Tuesday, Jun 16', later: 'Later · tuesday, jun 16',
    },
    {
      name: 'nothing scheduled: every prep, oldest creation first',
      preps: [loose, older],
      title: 'Today', ids: ['older', 'loose'], upNext: 'Up Next', later: 'Later · in the queue',
    },
  ])('$name', ({ preps, title, ids, upNext, later }) => {
    const day = planningDay(preps, now);
    expect(day.title).toBe(title);
    expect(day.shown.map((p) => p.id)).toEqual(ids);
    expect(upNextCaption(day.title)).toBe(upNext);
    expect(laterCaption(day.title)).toBe(later);
  });

  it('reads a day by the local calendar, not by UTC', () => {
    // 00:30 local tomorrow is still today in UTC.
    expect(coreUtc(at(0, 30, 1))).toBe('2026-06-17 22:30:00');
    const day = planningDay([prep('early', { scheduled_start_at: coreUtc(at(0, 30, 1)) })], at(23));
    expect(day.title).toBe('Tomorrow');
  });
});

describe('live and recently closed sessions', () => {
  it('takes an open session started today as live, not one left open since yesterday', () => {
    const stale = session('stale', at(17, 0, -1), null);
    const today = session('today', at(9), null);
    expect(liveSession([stale], now)).toBeNull();
    expect(liveSession([stale, today], now)?.id).toBe('today');
  });

  it('lists ended sessions with segments, latest end first, at most five', () => {
    const list = [
      session('empty', at(8), at(9), { total_segments: 0 }),
      session('open', at(9), null),
      ...[1, 2, 3, 4, 5, 6].map((n) => session(`d${n}`, at(8, 0, -n), at(9, 0, -n))),
    ];
    expect(recentlyClosed(list, now).map((s) => s.id)).toEqual(['d1', 'd2', 'd3', 'd4', 'd5']);
  });
});

describe('time labels', () => {
  it.each([
    { ago: 20_000, want: 'just now' },
    { ago: 5 * 60_000, want: '5 min ago' },
    { ago: 3 * 3_600_000, want: '3 hr ago' },
    { ago: 30 * 3_600_000, want: 'yesterday' },
    { ago: 4 * 86_400_000, want: '4 days ago' },
    { ago: 10 * 86_400_000, want: 'Jun 7' },
  ])('relative $want', ({ ago, want }) => {
    expect(relativeTime(now - ago, now)).toBe(want);
  });

  it.each([
    { time: at(9, 30), want: 'Today · 09:30 AM' },
    { time: at(11, 0, -1), want: 'Today · 11:00 AM' },
    { time: at(9, 0, -1), want: 'Yesterday' },
    { time: at(9, 0, -3), want: 'Sunday' },
    { time: at(9, 0, -7), want: 'Jun 10' },
  ])('day label $want', ({ time, want }) => {
    expect(dayLabel(time, now)).toBe(want);
  });

  it('writes a schedule with its calendar, or when it was opened', () => {
    expect(scheduleLabel(prep('a', { scheduled_start_at: coreUtc(at(15, 5)), calendar_name: 'Work' }), now)).toBe('Wed, Jun 17 at 3:05 PM · Work');
    expect(scheduleLabel(prep('b', { created_at: coreUtc(at(8)) }), now)).toBe('opened 2 hr ago');
  });
});
