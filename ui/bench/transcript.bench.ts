// The two transcript updates the page makes on every poll, on a long meeting: an incremental
// answer of 20 new rows merged into 5,000 held rows, and a full answer that matches the held
// 5,000 rows (the list object must be kept, so nothing redraws).
import { bench, describe } from 'vitest';
import type { TranscriptSegment } from '../src/ipc-types';
import { mergeRows, reconcileRows, sortRows } from '../src/transcript/rows';

const kHeld = 5000;

function row(id: number, start: number): TranscriptSegment {
  return {
    id,
    sequence_number: id,
    speaker: id % 3 === 0 ? 'You' : 'Speaker 2',
    speaker_index: id % 3 === 0 ? 0 : 2,
    audio_source: id % 3 === 0 ? 'microphone' : 'system',
    text: `Row ${id} of the meeting, a sentence of ordinary length to compare.`,
    start_time_seconds: start,
    end_time_seconds: start + 2.5,
    is_final: true,
    split_index: 0,
    span_status: 'clean',
    speaker_identity_status: 'assigned',
  };
}

const held = sortRows(Array.from({ length: kHeld }, (_, i) => row(i + 1, i * 3)));
// New rows land at the end of the meeting, some a little before the last held ones.
const incoming = Array.from({ length: 20 }, (_, i) => row(kHeld + 1 + i, (kHeld - 10 + i) * 3 + 1));
// The same rows as the core answers them again: new objects, equal fields.
const sameAnswer = held.map((r) => ({ ...r }));

describe('transcript rows', () => {
  bench('merge 20 new rows into 5,000', () => {
    mergeRows(held, incoming);
  });

  bench('reconcile 5,000 unchanged rows', () => {
    if (reconcileRows(held, sameAnswer) !== held) throw new Error('an unchanged answer replaced the list');
  });
});
