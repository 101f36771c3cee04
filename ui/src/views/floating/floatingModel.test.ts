import { describe, expect, it } from 'vitest';
import type { TranscriptSegment } from '../../ipc-types';
import { provisionalFrom } from '../../transcript/provisional';
import {
  blockDividers,
  cardsAfterBlocks,
  dominantSpeaker,
  initials,
  knownSpeakers,
  paragraphs,
  provisionalCovered,
  renameRows,
  restoreNames,
  shownSpeaker,
  speakerBlocks,
  timeLabel,
} from './floatingModel';

function row(seq: number, start: number, end: number, p: Partial<TranscriptSegment> = {}): TranscriptSegment {
  return { id: seq, sequence_number: seq, speaker: 'Speaker 1', speaker_index: 1, audio_source: 'system', text: `r${seq}`, start_time_seconds: start, end_time_seconds: end, ...p };
}

// Three blocks whose first rows are 5, 12 and 30.
const blocks = speakerBlocks([
  row(5, 0, 4, { speaker: 'A' }),
  row(6, 4, 8, { speaker: 'A' }),
  row(12, 10, 12, { speaker: 'B', speaker_index: 2 }),
  row(20, 12, 14, { speaker: 'B', speaker_index: 2 }),
  row(30, 20, 25, { speaker: 'A' }),
]);

describe('topic dividers', () => {
  it.each([
    { name: 'a topic from row 12: one divider above the block at 12', topics: [{ id: 't', topic_name: 'x', start_segment_seq: 12, end_segment_seq: 40 }], want: [undefined, 't', undefined] },
    { name: 'a topic starting inside the first block: none', topics: [{ id: 't', topic_name: 'x', start_segment_seq: 6, end_segment_seq: 40 }], want: [undefined, undefined, undefined] },
    { name: 'a topic from row 10, a row no block holds: the divider goes above 12', topics: [{ id: 't', topic_name: 'x', start_segment_seq: 10, end_segment_seq: 40 }], want: [undefined, 't', undefined] },
    { name: 'a topic covering the first block', topics: [{ id: 't', topic_name: 'x', start_segment_seq: 1, end_segment_seq: null }], want: ['t', undefined, undefined] },
    {
      name: 'two topics meeting between blocks',
      topics: [
        { id: 'a', topic_name: 'a', start_segment_seq: 1, end_segment_seq: 20 },
        { id: 'b', topic_name: 'b', start_segment_seq: 21, end_segment_seq: null },
      ],
      want: ['a', undefined, 'b'],
    },
    { name: 'a topic without a start row never shows', topics: [{ id: 't', topic_name: 'x', start_segment_seq: null }], want: [undefined, undefined, undefined] },
  ])('$name', ({ topics, want }) => {
    expect(blockDividers(blocks, topics).map((t) => t?.id)).toEqual(want);
  });
});

describe('topic 10-40 against blocks at 5, 12, 30', () => {
  // The first block's last row is 6, outside 10-40, so the block at 12 does begin the topic;
  // with the first block reaching row 10 the topic begins inside it and gets no divider.
  it('gets no divider when the first block already reaches into it', () => {
    const b = speakerBlocks([
      row(5, 0, 4, { speaker: 'A' }),
      row(10, 4, 8, { speaker: 'A' }),
      row(12, 10, 12, { speaker: 'B', speaker_index: 2 }),
      row(30, 20, 25, { speaker: 'A' }),
    ]);
    expect(blockDividers(b, [{ id: 't', topic_name: 'x', start_segment_seq: 10, end_segment_seq: 40 }])).toEqual([undefined, undefined, undefined]);
  });
});

describe('cards between blocks', () => {
  // Blocks end at 8, 14 and 25; the next ones start at 10 and 20.
  const cards = [
    { id: 'in-first', type: 'suggest', headline: '', timestamp_seconds: 3 },
    { id: 'after-first', type: 'suggest', headline: '', timestamp_seconds: 8 },
    { id: 'at-next-start', type: 'suggest', headline: '', timestamp_seconds: 10 },
    { id: 'untimed', type: 'alert', headline: '' },
    { id: 'after-second', type: 'suggest', headline: '', timestamp_seconds: 19.9 },
    { id: 'after-last', type: 'suggest', headline: '', timestamp_seconds: 99 },
  ];
  it('places timed cards after the block they follow and untimed ones last, in answer order', () => {
    expect(cardsAfterBlocks(blocks, cards).map((list) => list.map((c) => c.id))).toEqual([
      ['after-first'],
      ['after-second'],
      ['untimed', 'after-last'],
    ]);
  });
});

describe('paragraphs', () => {
  it.each([
    { name: 'a gap over 1.5 s', rows: [row(1, 0, 1, { text: 'so' }), row(2, 2.6, 3)], want: [1, 1] },
    { name: 'a gap of exactly 1.5 s', rows: [row(1, 0, 1, { text: 'so' }), row(2, 2.5, 3)], want: [2] },
    { name: 'end punctuation and a gap over 0.3 s', rows: [row(1, 0, 1, { text: 'Done. ' }), row(2, 1.4, 3)], want: [1, 1] },
    { name: 'a question mark and a short gap', rows: [row(1, 0, 1, { text: 'Done?' }), row(2, 1.2, 3)], want: [2] },
    { name: 'no punctuation and a gap under 1.5 s', rows: [row(1, 0, 1, { text: 'and' }), row(2, 2, 3)], want: [2] },
  ])('$name', ({ rows, want }) => {
    expect(paragraphs(rows).map((p) => p.length)).toEqual(want);
  });
});

describe('labels', () => {
  it.each([
    ['Speaker 3', '??'],
    ['You', '??'],
    ['Host', 'H'],
    ['chief of staff', 'CS'],
    [' ana  maria ', 'AM'],
    ['(pending)', '??'],
    ['Unknown speaker', '??'],
  ])('initials of %j: %s', (name, want) => expect(initials(name)).toBe(want));

  it.each([
    { speaker: '(pending)', speakerIndex: -1, settled: false, want: '(pending)' },
    { speaker: '(pending)', speakerIndex: -1, settled: true, want: 'Unknown speaker' },
    { speaker: '(pending)', speakerIndex: 2, settled: true, want: 'Unknown speaker' },
    { speaker: 'Speaker 1', speakerIndex: -1, settled: true, want: 'Unknown speaker' },
    { speaker: 'Speaker 2', speakerIndex: 2, settled: true, want: 'Speaker 2' },
    { speaker: 'You', speakerIndex: 0, settled: true, want: 'You' },
    { speaker: 'Ana', speakerIndex: null, settled: true, want: 'Ana' },
  ])('speaker shown for $speaker at $speakerIndex, speakers settled $settled: $want', ({ speaker, speakerIndex, settled, want }) =>
    expect(shownSpeaker({ speaker, speakerIndex }, settled)).toBe(want),
  );

  it.each([
    [0, '00:00'],
    [65.9, '01:05'],
    [3599, '59:59'],
    [3725, '62:05'],
  ])('time label of %s: %s', (s, want) => expect(timeLabel(s)).toBe(want));
});

describe('known speakers', () => {
  it('lists indices in order of first appearance, named by their latest row', () => {
    const rows = [row(1, 0, 1, { speaker_index: 2, speaker: 'Speaker 2' }), row(2, 1, 2, { speaker_index: 0, speaker: 'You' }), row(3, 2, 3, { speaker_index: 2, speaker: 'Ana' })];
    expect(knownSpeakers(rows)).toEqual([
      { index: 2, name: 'Ana' },
      { index: 0, name: 'You' },
    ]);
  });
});

describe('dominant speaker', () => {
  const rows = [
    row(1, 0, 2, { speaker_index: 1 }),
    row(2, 2, 3, { speaker_index: 2 }),
    row(3, 3, 4, { speaker_index: 2 }),
    row(4, 10, 20, { speaker_index: 3 }),
  ];
  it.each([
    { name: 'a tie goes to the first met', from: 0, to: 3.5, want: 1 },
    { name: 'the longest talk wins', from: 0, to: 10, want: 3 },
    { name: 'only rows starting inside count', from: 0.5, to: 3.5, want: 2 },
    { name: 'no row starts inside', from: 4.5, to: 9, want: null },
  ])('$name', ({ from, to, want }) => {
    expect(dominantSpeaker(rows, from, to)).toBe(want);
  });
});

describe('provisional line', () => {
  const line = provisionalFrom({ session_id: 's', text: 'hel', ts_end: 10 })!;
  it.each([
    { name: 'a row ending at ts_end - 0.1 covers it', end: 9.9, want: true },
    { name: 'a row ending earlier does not', end: 9.8, want: false },
  ])('$name', ({ end, want }) => {
    expect(provisionalCovered(line, [row(1, 0, end)])).toBe(want);
  });
  it('a line without an end is never covered', () => {
    expect(provisionalCovered(provisionalFrom({ text: 'x' })!, [row(1, 0, 100)])).toBe(false);
  });
  it.each([
    { payload: { text: 'x', speaker: ' Ana ' }, want: 'Ana' },
    { payload: { text: 'x', cluster_id: 0, source: 'system' }, want: 'You' },
    { payload: { text: 'x', source: 'microphone' }, want: 'You' },
    { payload: { text: 'x', source: 'system' }, want: 'Others' },
    { payload: { text: 'x' }, want: 'Speaker' },
  ])('label of $payload: $want', ({ payload, want }) => {
    expect(provisionalFrom(payload)!.speaker).toBe(want);
  });
});

describe('renames put back', () => {
  it('restores the old names of the rows it changed, not of rows renamed since', () => {
    const rows = [row(1, 0, 1, { speaker: 'Speaker 1' }), row(2, 1, 2, { speaker: 'Ana', speaker_index: 2 }), row(3, 2, 3, { speaker: 'Speaker 1' })];
    const first = renameRows(rows, 1, 'Guest');
    expect(first.rows.map((r) => r.speaker)).toEqual(['Guest', 'Ana', 'Guest']);
    const later = [first.rows[0], first.rows[1], { ...first.rows[2], speaker: 'Bo' }];
    expect(restoreNames(later, first.previous).map((r) => r.speaker)).toEqual(['Speaker 1', 'Ana', 'Bo']);
  });
});
