// Rules a transcript view shares with its highlight toolbar: the mapping of a text selection to
// a time range, where a new speaker block begins, and whether a speaker carries a real name.
import type { TranscriptSegment } from '../../ipc-types';

export interface SelectionMapping {
  t_start: number;
  t_end: number;
  segment_start: number;
  segment_end: number;
  text: string;
}

// What the mapping reads of a DOM Range (a Range itself, or a stand-in in tests).
export interface RangeLike {
  startContainer: Node;
  startOffset: number;
  endContainer: Node;
  endOffset: number;
  toString(): string;
}

// An end before the start still yields a range the core accepts (it wants t_end > t_start).
const kMinSpanSeconds = 0.01;

function rowElementOf(node: Node): Element | null {
  return node.parentElement?.closest('[data-segment-seq]') ?? null;
}

function rowOf(el: Element, rows: readonly TranscriptSegment[]): TranscriptSegment | undefined {
  const seq = Number(el.getAttribute('data-segment-seq'));
  if (!Number.isFinite(seq)) return undefined;
  return rows.find((r) => r.sequence_number === seq);
}

// The time at a character offset of a row, spread evenly over the row's duration.
export function timeAtOffset(row: TranscriptSegment, offset: number): number {
  const length = row.text.length;
  if (length === 0) return row.start_time_seconds;
  const at = Math.min(Math.max(offset, 0), length) / length;
  return row.start_time_seconds + at * (row.end_time_seconds - row.start_time_seconds);
}

// Null when either end of the range lies outside every row (a card, a divider, the header).
export function mapSelection(range: RangeLike, rows: readonly TranscriptSegment[]): SelectionMapping | null {
  const startEl = rowElementOf(range.startContainer);
  const endEl = rowElementOf(range.endContainer);
  if (!startEl || !endEl) return null;
  const first = rowOf(startEl, rows);
  const last = rowOf(endEl, rows);
  if (!first || !last) return null;
  const tStart = timeAtOffset(first, range.startOffset);
  const tEnd = Math.max(timeAtOffset(last, range.endOffset), tStart + kMinSpanSeconds);
  return {
    t_start: tStart,
    t_end: tEnd,
    segment_start: first.sequence_number,
    segment_end: last.sequence_number,
    text: range.toString(),
  };
}

function laneKey(row: TranscriptSegment): string {
  const source = row.audio_source ?? (row.speaker_index === 0 ? 'microphone' : 'system');
  return `${source}:${row.speaker_index ?? ''}`;
}

export function startsNewBlock(prev: TranscriptSegment | null | undefined, row: TranscriptSegment): boolean {
  if (!prev) return true;
  if (laneKey(prev) !== laneKey(row)) return true;
  if (prev.speaker !== row.speaker) return true;
  // Pieces of one split row are told apart even when they keep the same speaker.
  return (
    prev.parent_segment_id != null &&
    prev.parent_segment_id === row.parent_segment_id &&
    (prev.split_index ?? 0) !== (row.split_index ?? 0)
  );
}

const kPlaceholderName = /^speaker \d+$/i;

export function isNamedSpeaker(name: string | null | undefined): boolean {
  const n = (name ?? '').trim();
  if (n === '' || n === 'You' || n === 'Others') return false;
  return !kPlaceholderName.test(n);
}

export interface KnownSpeaker {
  index: number;
  name: string;
}

// A name typed in as new gets the next free index; 0 is the user and 1 the first other voice.
export function newSpeakerIndex(known: readonly KnownSpeaker[]): number {
  if (known.length === 0) return 2;
  return Math.max(...known.map((k) => k.index)) + 1;
}
