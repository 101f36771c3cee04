// The live transcript as the page holds it: one list of the core's rows in display order, kept
// up to date from two kinds of answers. Incremental answers (rows after a mark) are merged in
// place so long transcripts are not re-sorted on every poll; full answers replace the list only
// when something shown changed, so views keep the same list object and do not redraw.
import type { TranscriptSegment } from '../ipc-types';

// Start times closer than this are one instant: the two lanes stamp the same moment apart.
const kSameStartSeconds = 0.0001;

// Row identity across answers: the database id once the row has one, else what the row was
// committed as.
export function rowKey(row: TranscriptSegment): string {
  const id = row.id;
  if (typeof id === 'number' && Number.isFinite(id) && id > 0) return `id:${id}`;
  return `seq:${row.sequence_number}:${row.audio_source ?? 'unknown'}:${row.split_index ?? 0}:${row.start_time_seconds}`;
}

// Microphone (the user) first, then the system lane, then anything else.
export function laneOrder(row: TranscriptSegment): number {
  if (row.audio_source === 'microphone' || row.speaker_index === 0) return 0;
  if (row.audio_source === 'system') return 1;
  return 2;
}

export function compareRows(a: TranscriptSegment, b: TranscriptSegment): number {
  const d = a.start_time_seconds - b.start_time_seconds;
  if (Number.isFinite(d) && Math.abs(d) > kSameStartSeconds) return d;
  return (
    laneOrder(a) - laneOrder(b) ||
    (a.id ?? 0) - (b.id ?? 0) ||
    a.sequence_number - b.sequence_number ||
    (a.split_index ?? 0) - (b.split_index ?? 0)
  );
}

export function sortRows(rows: readonly TranscriptSegment[]): TranscriptSegment[] {
  return [...rows].sort(compareRows);
}

function samePlace(a: TranscriptSegment, b: TranscriptSegment): boolean {
  return (
    a.start_time_seconds === b.start_time_seconds &&
    laneOrder(a) === laneOrder(b) &&
    (a.id ?? 0) === (b.id ?? 0) &&
    a.sequence_number === b.sequence_number &&
    (a.split_index ?? 0) === (b.split_index ?? 0)
  );
}

// Index of the first row that sorts strictly after `row`: equal rows keep arrival order.
function upperBound(rows: readonly TranscriptSegment[], row: TranscriptSegment): number {
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (compareRows(row, rows[mid]) < 0) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// Merges the rows of an incremental answer into the held list.
export function mergeRows(held: TranscriptSegment[], incoming: readonly TranscriptSegment[]): TranscriptSegment[] {
  if (incoming.length === 0) return held;
  const fresh = new Map<string, TranscriptSegment>();
  for (const row of incoming) fresh.set(rowKey(row), row);
  const heldAt = new Map<string, number>();
  held.forEach((row, i) => heldAt.set(rowKey(row), i));

  for (const [key, row] of fresh) {
    const at = heldAt.get(key);
    if (at !== undefined && !samePlace(held[at], row)) {
      // A known row moved: lay the answer over the held rows and sort once.
      const byKey = new Map<string, TranscriptSegment>();
      for (const h of held) byKey.set(rowKey(h), h);
      for (const [k, r] of fresh) byKey.set(k, r);
      return sortRows([...byKey.values()]);
    }
  }

  const out = [...held];
  const added: TranscriptSegment[] = [];
  for (const [key, row] of fresh) {
    const at = heldAt.get(key);
    if (at !== undefined) out[at] = row;
    else added.push(row);
  }
  for (const row of added) out.splice(upperBound(out, row), 0, row);
  return out;
}

function sameShown(a: TranscriptSegment, b: TranscriptSegment): boolean {
  return (
    rowKey(a) === rowKey(b) &&
    a.speaker === b.speaker &&
    a.speaker_index === b.speaker_index &&
    a.text === b.text &&
    a.speaker_identity_status === b.speaker_identity_status &&
    a.span_status === b.span_status &&
    a.is_final === b.is_final &&
    a.end_time_seconds === b.end_time_seconds
  );
}

// Reconciles the held list with a full answer: the held list itself when nothing shown changed,
// else the answer in display order (which also drops rows the core deleted or rewrote).
export function reconcileRows(held: TranscriptSegment[], answer: readonly TranscriptSegment[]): TranscriptSegment[] {
  const sorted = sortRows(answer);
  if (sorted.length !== held.length) return sorted;
  for (let i = 0; i < sorted.length; i++) {
    if (!sameShown(sorted[i], held[i])) return sorted;
  }
  return held;
}

// The highest sequence number and row id among `rows` (a missing id counts 0).
export function rowMarks(rows: readonly TranscriptSegment[]): { seq: number; rowId: number } {
  let seq = 0;
  let rowId = 0;
  for (const row of rows) {
    if (row.sequence_number > seq) seq = row.sequence_number;
    if ((row.id ?? 0) > rowId) rowId = row.id ?? 0;
  }
  return { seq, rowId };
}
