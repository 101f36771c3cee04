import { afterAll, describe, expect, it } from 'vitest';
import { clockText, shortMonthDay, weekdayText } from './timeText';

const kZone = process.env.TZ;
afterAll(() => {
  process.env.TZ = kZone;
});

// The kept formatters must word every time as the platform's toLocale*String calls do, in the
// zone the system has at the time of the call.
describe('time wording', () => {
  const times = [
    Date.UTC(2026, 0, 1, 0, 0),
    Date.UTC(2026, 2, 29, 0, 59), // the hour the clocks go forward in Europe
    Date.UTC(2026, 2, 29, 1, 0),
    Date.UTC(2026, 9, 25, 0, 30), // and back
    Date.UTC(2026, 2, 8, 7, 30), // forward in America
    Date.UTC(2026, 11, 31, 23, 59, 59, 999),
    Date.UTC(1999, 1, 28, 12),
    Date.UTC(1890, 5, 1, 12), // a local mean time of seconds
    0,
    -1,
    NaN,
    8.64e15, // the last time a date can hold
  ];
  const cases = ['Europe/Berlin', 'America/New_York', 'Asia/Kolkata', 'UTC'].flatMap((zone) => times.map((ms) => [zone, ms] as const));
  it.each(cases)('%s %d', (zone, ms) => {
    process.env.TZ = zone;
    const d = new Date(ms);
    expect(clockText(ms)).toBe(d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }));
    expect(shortMonthDay(ms)).toBe(d.toLocaleDateString(undefined, { month: 'short', day: 'numeric' }));
    expect(weekdayText(ms, 'long')).toBe(d.toLocaleDateString(undefined, { weekday: 'long' }));
    expect(weekdayText(ms, 'short')).toBe(d.toLocaleDateString(undefined, { weekday: 'short' }));
  });
});
