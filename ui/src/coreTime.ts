// The core writes times as SQLite UTC text ("2024-05-01 09:30:00") or ISO 8601; every view reads
// them here so a UTC text is never taken for local time.

const kSqliteUtc = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)?$/;

// An empty value is now; a text with "T" is ISO 8601; a SQLite UTC text gets its "T" and "Z";
// anything else goes to the platform's own parser (which may give an invalid date).
export function readCoreTime(text: string | null | undefined, now: () => number = Date.now): Date {
  const value = (text ?? '').trim();
  if (value === '') return new Date(now());
  if (value.includes('T')) return new Date(value);
  if (kSqliteUtc.test(value)) return new Date(`${value.replace(' ', 'T')}Z`);
  return new Date(value);
}
