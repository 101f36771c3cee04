import { describe, expect, it } from 'vitest';
import { readCoreTime } from './coreTime';

describe('core time text', () => {
  const now = Date.UTC(2025, 0, 2, 3, 4, 5);
  it.each([
    { text: '2024-05-01 09:30:00', iso: '2024-05-01T09:30:00.000Z' },
    { text: '2024-05-01 09:30:00.250', iso: '2024-05-01T09:30:00.250Z' },
    { text: '2024-05-01T09:30:00+02:00', iso: '2024-05-01T07:30:00.000Z' },
    { text: '', iso: '2025-01-02T03:04:05.000Z' },
    { text: null, iso: '2025-01-02T03:04:05.000Z' },
  ])('$text reads as $iso', ({ text, iso }) => {
    expect(readCoreTime(text, () => now).toISOString()).toBe(iso);
  });

  it('leaves other texts to the platform', () => {
    expect(Number.isNaN(readCoreTime('yesterday-ish').getTime())).toBe(true);
  });
});
