import { describe, expect, it } from 'vitest';
import type { TranscriptSegment } from '../ipc-types';
import { provisionalFrom } from './provisional';
import { compareRows, mergeRows, reconcileRows, rowKey, sortRows } from './rows';

let nextId = 1;
function row(p: Partial<TranscriptSegment> = {}): TranscriptSegment {
  const id = p.id === undefined ? nextId++ : p.id;
  return {
    id,
    sequence_number: p.sequence_number ?? (typeof id === 'number' ? id : 0),
    speaker: 'Speaker 1',
    speaker_index: 1,
    audio_source: 'system',
    text: `row ${id}`,
    start_time_seconds: 0,
    end_time_seconds: 1,
    is_final: true,
    split_index: 0,
    ...p,
  };
}

const texts = (rows: TranscriptSegment[]) => rows.map((r) => r.text);

describe('row keys and display order', () => {
  it.each([
    { name: 'a row id', r: row({ id: 42 }), key: 'id:42' },
    { name: 'id 0', r: row({ id: 0, sequence_number: 7, audio_source: 'microphone', split_index: 2, start_time_seconds: 1.5 }), key: 'seq:7:microphone:2:1.5' },
    { name: 'no id, source or split', r: row({ id: null, sequence_number: 3, audio_source: null, split_index: null, start_time_seconds: 4 }), key: 'seq:3:unknown:0:4' },
  ])('$name keys as $key', ({ r, key }) => {
    expect(rowKey(r)).toBe(key);
  });

  it('takes starts under 0.0001 s apart as one instant: microphone first, then by id', () => {
    const system = row({ id: 1, text: 'system', start_time_seconds: 10 });
    const mic = row({ id: 9, text: 'mic', audio_source: 'microphone', speaker_index: 0, start_time_seconds: 10.00005 });
    const later = row({ id: 2, text: 'later', start_time_seconds: 10.0002 });
    expect(texts(sortRows([later, system, mic]))).toEqual(['mic', 'system', 'later']);
    expect(compareRows(system, mic)).toBeGreaterThan(0);
  });

  it('falls back to sequence number and split index for equal ids', () => {
    const a = row({ id: null, sequence_number: 2, split_index: 1, text: 'b' });
    const b = row({ id: null, sequence_number: 2, split_index: 0, text: 'a' });
    const c = row({ id: null, sequence_number: 1, split_index: 5, text: 'first' });
    expect(texts(sortRows([a, b, c]))).toEqual(['first', 'a', 'b']);
  });
});

describe('incremental merge', () => {
  const held = () => [
    row({ id: 1, text: 'one', start_time_seconds: 1 }),
    row({ id: 2, text: 'two', start_time_seconds: 2 }),
    row({ id: 3, text: 'three', start_time_seconds: 3 }),
  ];

  it('keeps the held list for an empty answer', () => {
    const h = held();
    expect(mergeRows(h, [])).toBe(h);
  });

  it('replaces a row in place when only its text changed', () => {
    const h = held();
    const out = mergeRows(h, [row({ id: 2, text: 'two, corrected', start_time_seconds: 2 })]);
    expect(texts(out)).toEqual(['one', 'two, corrected', 'three']);
    expect(out[0]).toBe(h[0]);
    expect(h[1].text).toBe('two');
  });

  it('re-sorts when a known row moved', () => {
    const out = mergeRows(held(), [row({ id: 1, text: 'one, moved', start_time_seconds: 2.5 }), row({ id: 9, text: 'new', start_time_seconds: 0.5 })]);
    expect(texts(out)).toEqual(['new', 'two', 'one, moved', 'three']);
  });

  it('inserts new rows that compare equal to a held row after it, in arrival order', () => {
    // Without ids the start time is part of the key, so starts 0.00001 s apart are other rows
    // that still sort as one instant.
    const at = (start: number, text: string) => row({ id: null, sequence_number: 4, start_time_seconds: start, text });
    const h = [row({ id: 1, text: 'before', start_time_seconds: 1 }), at(2, 'held'), row({ id: 8, text: 'after', start_time_seconds: 3 })];
    const out = mergeRows(h, [at(2.00002, 'first'), at(2.00001, 'second')]);
    expect(texts(out)).toEqual(['before', 'held', 'first', 'second', 'after']);
  });

  it('lets the later of two rows with one key win', () => {
    const out = mergeRows(held(), [row({ id: 7, text: 'draft', start_time_seconds: 4 }), row({ id: 7, text: 'final', start_time_seconds: 4 })]);
    expect(texts(out)).toEqual(['one', 'two', 'three', 'final']);
  });
});

describe('full-list reconcile', () => {
  const answer = () => [
    row({ id: 2, text: 'two', start_time_seconds: 2 }),
    row({ id: 1, text: 'one', start_time_seconds: 1 }),
    row({ id: 3, text: 'three', start_time_seconds: 3 }),
  ];

  it('keeps the held list object when nothing shown changed', () => {
    const held = sortRows(answer());
    expect(reconcileRows(held, answer())).toBe(held);
  });

  it.each([
    { name: 'one row fewer', edit: (a: TranscriptSegment[]) => a.slice(1) },
    { name: 'a new speaker', edit: (a: TranscriptSegment[]) => [{ ...a[0], speaker: 'Dana' }, ...a.slice(1)] },
    { name: 'a later end', edit: (a: TranscriptSegment[]) => [{ ...a[0], end_time_seconds: 9 }, ...a.slice(1)] },
    { name: 'a settled span', edit: (a: TranscriptSegment[]) => [{ ...a[0], span_status: 'final' }, ...a.slice(1)] },
  ])('takes the sorted answer for $name', ({ edit }) => {
    const held = sortRows(answer());
    const out = reconcileRows(held, edit(answer()));
    expect(out).not.toBe(held);
    expect(out).toEqual(sortRows(edit(answer())));
  });

  it('empties the list for an empty answer', () => {
    expect(reconcileRows(sortRows(answer()), [])).toEqual([]);
  });
});

describe('provisional line', () => {
  it.each([
    { name: 'blank text', payload: { text: '   ', source: 'system' }, want: null },
    { name: 'no text', payload: { source: 'system' }, want: null },
    { name: 'not an object', payload: 'hello', want: null },
    {
      name: 'system without cluster or speaker',
      payload: { session_id: 's1', text: 'hi', source: 'system', ts_end: 12 },
      want: { session_id: 's1', text: 'hi', source: 'system', cluster_id: 1, speaker: 'Others', start_time_seconds: 8, end_time_seconds: 12, ts_end: 12 },
    },
    {
      name: 'end 10 and no start',
      payload: { text: 'x', source: 'microphone', end_time_seconds: 10 },
      want: { text: 'x', source: 'microphone', cluster_id: 0, speaker: 'You', start_time_seconds: 6, end_time_seconds: 10, ts_end: 10 },
    },
    {
      name: 'an unknown source with a fractional cluster and a padded name',
      payload: { text: 'x', source: 'tape', cluster_id: 3.7, speaker: '  Ana ', start_time_seconds: 1, ts_end: 2, end_time_seconds: 5 },
      want: { text: 'x', source: 'unknown', cluster_id: 3, speaker: 'Ana', start_time_seconds: 1, end_time_seconds: 2, ts_end: 2 },
    },
    {
      name: 'an unknown source without cluster or name',
      payload: { text: 'x', end_time_seconds: 2 },
      want: { text: 'x', source: 'unknown', speaker: 'Speaker', start_time_seconds: 0, end_time_seconds: 2, ts_end: 2 },
    },
  ])('$name', ({ payload, want }) => {
    expect(provisionalFrom(payload)).toEqual(want);
  });
});
