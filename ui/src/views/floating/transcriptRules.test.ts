import { afterEach, describe, expect, it } from 'vitest';
import type { TranscriptSegment } from '../../ipc-types';
import { isNamedSpeaker, mapSelection, newSpeakerIndex, startsNewBlock } from './transcriptRules';

function row(p: Partial<TranscriptSegment>): TranscriptSegment {
  return {
    id: p.sequence_number,
    sequence_number: 1,
    speaker: 'Speaker 2',
    speaker_index: 2,
    audio_source: 'system',
    text: '',
    start_time_seconds: 0,
    end_time_seconds: 1,
    ...p,
  };
}

// Rows drawn as the floating window draws them: one element per row with its sequence number,
// plus a card that belongs to no row.
function draw(rows: TranscriptSegment[]): Map<number, Text> {
  const texts = new Map<number, Text>();
  for (const r of rows) {
    const span = document.createElement('span');
    span.setAttribute('data-segment-seq', String(r.sequence_number));
    const text = document.createTextNode(r.text);
    span.appendChild(text);
    document.body.append(span, ' ');
    texts.set(r.sequence_number, text);
  }
  const card = document.createElement('div');
  card.id = 'card';
  card.textContent = 'a card headline';
  document.body.append(card);
  return texts;
}

afterEach(() => document.body.replaceChildren());

describe('selection mapping', () => {
  const hundred = row({ sequence_number: 10, text: 'x'.repeat(100), start_time_seconds: 20, end_time_seconds: 24 });
  const fifty = row({ sequence_number: 11, text: 'y'.repeat(50), start_time_seconds: 30, end_time_seconds: 35 });
  const empty = row({ sequence_number: 12, text: '', start_time_seconds: 40, end_time_seconds: 41 });
  const rows = [hundred, fifty, empty];

  it.each([
    { name: 'inside one row, characters 25 to 75', from: [10, 25], to: [10, 75], start: 21, end: 23 },
    { name: 'from character 10 of a 50-character row of 5 s', from: [11, 10], to: [11, 50], start: 31, end: 35 },
    { name: 'across two rows', from: [10, 50], to: [11, 25], start: 22, end: 32.5 },
    { name: 'an end before the start in time', from: [11, 25], to: [10, 0], start: 32.5, end: 32.51 },
  ])('$name', ({ from, to, start, end }) => {
    const texts = draw(rows);
    const range = document.createRange();
    // A range cannot end before it starts in the document; a stand-in carries the reversed one.
    const reversed = from[0] > to[0];
    const got = reversed
      ? mapSelection(
          { startContainer: texts.get(from[0])!, startOffset: from[1], endContainer: texts.get(to[0])!, endOffset: to[1], toString: () => 'sel' },
          rows,
        )
      : (range.setStart(texts.get(from[0])!, from[1]), range.setEnd(texts.get(to[0])!, to[1]), mapSelection(range, rows));
    expect(got).not.toBeNull();
    expect(got!.t_start).toBeCloseTo(start, 9);
    expect(got!.t_end).toBeCloseTo(end, 9);
    expect([got!.segment_start, got!.segment_end]).toEqual([from[0], to[0]]);
  });

  it('an empty row maps to its start', () => {
    const texts = draw(rows);
    // An empty text node still anchors a range.
    const got = mapSelection({ startContainer: texts.get(12)!, startOffset: 0, endContainer: texts.get(12)!, endOffset: 0, toString: () => '' }, rows);
    expect(got).toMatchObject({ t_start: 40, segment_start: 12, segment_end: 12 });
    expect(got!.t_end).toBeCloseTo(40.01, 9);
  });

  it('keeps the selected text', () => {
    const texts = draw(rows);
    const range = document.createRange();
    range.setStart(texts.get(10)!, 98);
    range.setEnd(texts.get(11)!, 2);
    expect(mapSelection(range, rows)!.text).toBe('xx yy');
  });

  it.each([
    { name: 'ends on a card', end: 'card' },
    { name: 'starts on a card', start: 'card' },
    { name: 'a row the window does not hold', missingRow: true },
  ])('$name: no mapping', ({ end, start, missingRow }) => {
    const texts = draw(rows);
    const cardText = document.getElementById('card')!.firstChild!;
    const range = document.createRange();
    if (start) {
      range.setStart(cardText, 0);
      range.setEnd(cardText, 3);
    } else {
      range.setStart(texts.get(10)!, 0);
      range.setEnd(end ? cardText : texts.get(11)!, 3);
    }
    expect(mapSelection(range, missingRow ? [hundred] : rows)).toBeNull();
  });
});

describe('new speaker index', () => {
  it.each([
    { known: [0, 1, 3], want: 4 },
    { known: [], want: 2 },
    { known: [0], want: 1 },
  ])('known $known gives $want', ({ known, want }) => {
    expect(newSpeakerIndex(known.map((index) => ({ index, name: `n${index}` })))).toBe(want);
  });
});

describe('named-speaker test', () => {
  it.each([
    ['Speaker 2', false],
    ['SPEAKER 7', false],
    [' speaker 12 ', false],
    ['You', false],
    ['Others', false],
    ['', false],
    ['   ', false],
    [null, false],
    ['speaker  2', true],
    ['SpeakerX', true],
    ['Speaker 2b', true],
    [' Host ', true],
  ])('%j is named: %s', (name, want) => {
    expect(isNamedSpeaker(name)).toBe(want);
  });
});

describe('block break', () => {
  const a = row({ sequence_number: 1, speaker: 'Ana' });
  it.each([
    { name: 'the first row', prev: null, next: a, want: true },
    { name: 'two system rows of speaker 2, one name', prev: a, next: row({ sequence_number: 2, speaker: 'Ana' }), want: false },
    { name: 'the same rows, different names', prev: a, next: row({ sequence_number: 2, speaker: 'Bo' }), want: true },
    { name: 'another lane', prev: a, next: row({ sequence_number: 2, speaker: 'Ana', audio_source: 'microphone' }), want: true },
    { name: 'another speaker index', prev: a, next: row({ sequence_number: 2, speaker: 'Ana', speaker_index: 3 }), want: true },
    {
      name: 'no source: speaker 0 is the microphone lane',
      prev: row({ audio_source: null, speaker_index: 0, speaker: 'You' }),
      next: row({ audio_source: 'microphone', speaker_index: 0, speaker: 'You' }),
      want: false,
    },
    {
      name: 'pieces of one split row',
      prev: row({ speaker: 'Ana', parent_segment_id: 9, split_index: 0 }),
      next: row({ speaker: 'Ana', parent_segment_id: 9, split_index: 1 }),
      want: true,
    },
    {
      name: 'split pieces of different rows',
      prev: row({ speaker: 'Ana', parent_segment_id: 9, split_index: 0 }),
      next: row({ speaker: 'Ana', parent_segment_id: 8, split_index: 1 }),
      want: false,
    },
    {
      name: 'a missing split index counts as 0',
      prev: row({ speaker: 'Ana', parent_segment_id: 9, split_index: null }),
      next: row({ speaker: 'Ana', parent_segment_id: 9, split_index: 0 }),
      want: false,
    },
  ])('$name', ({ prev, next, want }) => {
    expect(startsNewBlock(prev, next)).toBe(want);
  });
});
