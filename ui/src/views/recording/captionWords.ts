// The words of the caption line: committed rows in time order, stutters thinned out, the
// newest few kept. Each word carries a key that names where it came from, so the line can keep
// one element per word for as long as the word is shown.
import type { TranscriptSegment } from '../../ipc-types';

// Enough to fill the widest window with one line; older words have glided out of sight.
export const CAPTION_WORD_LIMIT = 90;
// A word said over and over in a row is shown at most this often.
const kMaxRepeats = 2;

export interface CaptionWord {
  key: string;
  text: string;
}

function byTime(a: TranscriptSegment, b: TranscriptSegment): number {
  return (
    (a.start_time_seconds ?? 0) - (b.start_time_seconds ?? 0) ||
    a.sequence_number - b.sequence_number ||
    (a.split_index ?? 0) - (b.split_index ?? 0)
  );
}

const wordsOf = (row: TranscriptSegment) => {
  const text = row.text.replace(/\s+/g, ' ').trim();
  return text === '' ? [] : text.split(' ');
};
const formOf = (word: string) => word.toLowerCase().replace(/[^a-z0-9]/g, '');

// The repeat count runs on from row to row; starting a pass at row `k` is exact only when no
// run of equal words crosses into it.
function runCrosses(prev: string[], next: string[]): boolean {
  if (prev.length === 0 || next.length === 0) return true;
  const first = formOf(next[0]);
  return first !== '' && first === formOf(prev[prev.length - 1]);
}

function wordsFrom(ordered: TranscriptSegment[], split: string[][], from: number): CaptionWord[] {
  const out: CaptionWord[] = [];
  let last = '';
  let repeats = 0;
  for (let r = from; r < ordered.length; r++) {
    const row = ordered[r];
    const words = split[r];
    const source = row.audio_source ?? 'system';
    const seq = row.sequence_number ?? Math.round((row.start_time_seconds ?? 0) * 100);
    const prefix = `${source}:${seq}:${row.split_index ?? 0}:`;
    for (let n = 0; n < words.length; n++) {
      const form = formOf(words[n]);
      if (form !== '' && form === last) repeats++;
      else {
        repeats = 0;
        last = form;
      }
      if (repeats < kMaxRepeats) out.push({ key: prefix + n, text: words[n] });
    }
  }
  return out;
}

// Only the newest words are kept, so only the last rows are read: a window of rows from the
// end, widened until it yields enough words or holds every row.
export function captionWords(rows: readonly TranscriptSegment[], limit = CAPTION_WORD_LIMIT): CaptionWord[] {
  const ordered = rows.filter((r) => r.is_final !== false).sort(byTime);
  const split: string[][] = new Array(ordered.length);
  const words = (r: number) => (split[r] ??= wordsOf(ordered[r]));
  let from = ordered.length;
  let counted = 0;
  for (let want = limit * 2; ; want *= 2) {
    while (from > 0 && counted < want) counted += words(--from).length;
    while (from > 0 && runCrosses(words(from - 1), words(from))) counted += words(--from).length;
    const out = wordsFrom(ordered, split, from);
    if (out.length >= limit || from === 0) return out.length > limit ? out.slice(out.length - limit) : out;
  }
}

// One step of the glide: from `current` toward `target` by at most `maxStep` pixels.
export function glideStep(current: number, target: number, maxStep: number): number {
  const d = target - current;
  return Math.abs(d) <= maxStep ? target : current + Math.sign(d) * maxStep;
}
