// The floating transcript's work per row poll on a long meeting: 20 new rows appended to 5,000
// held ones, the whole list sorted again, then grouped into speaker blocks with their topic
// dividers and cards. The window logs the same two spans as "[lag-probe]".
import { bench, describe } from 'vitest';
import type { TranscriptSegment } from '../src/ipc-types';
import { sortRows } from '../src/transcript/rows';
import { blockDividers, cardsAfterBlocks, paragraphs, speakerBlocks } from '../src/views/floating/floatingModel';

const kHeld = 5000;

function row(id: number, start: number): TranscriptSegment {
  // Turns of three rows, alternating between the user and one other voice.
  const mine = Math.floor(id / 3) % 2 === 0;
  return {
    id,
    sequence_number: id,
    speaker: mine ? 'You' : 'Speaker 2',
    speaker_index: mine ? 0 : 2,
    audio_source: mine ? 'microphone' : 'system',
    text: `Row ${id} of the meeting, a sentence of ordinary length to compare.`,
    start_time_seconds: start,
    end_time_seconds: start + 2.5,
    is_final: true,
    split_index: 0,
  };
}

const held = sortRows(Array.from({ length: kHeld }, (_, i) => row(i + 1, i * 3)));
const incoming = Array.from({ length: 20 }, (_, i) => row(kHeld + 1 + i, (kHeld - 10 + i) * 3 + 1));
const topics = Array.from({ length: 40 }, (_, i) => ({ id: `t${i}`, topic_name: `Topic ${i}`, start_segment_seq: i * 125 + 1, end_segment_seq: i * 125 + 125 }));
const cards = Array.from({ length: 60 }, (_, i) => ({ id: `c${i}`, type: 'suggest', headline: 'A card', timestamp_seconds: i * 250 }));

describe('floating transcript', () => {
  bench('append 20 rows to 5,000, sort and group', () => {
    const rows = sortRows([...held, ...incoming]);
    const blocks = speakerBlocks(rows);
    blockDividers(blocks, topics);
    cardsAfterBlocks(blocks, cards);
    let n = 0;
    for (const b of blocks) n += paragraphs(b.rows).length;
    if (rows.length !== kHeld + 20 || n === 0) throw new Error('grouped nothing');
  });
});
