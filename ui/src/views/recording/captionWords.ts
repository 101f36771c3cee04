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

export function captionWords(rows: readonly TranscriptSegment[], limit = CAPTION_WORD_LIMIT): CaptionWord[] {
  const ordered = rows.filter((r) => r.is_final !== false).sort(byTime);
  const out: CaptionWord[] = [];
  let last = '';
  let repeats = 0;
  for (const row of ordered) {
    const text = row.text.replace(/\s+/g, ' ').trim();
    if (text === '') continue;
    const source = row.audio_source ?? 'system';
    const seq = row.sequence_number ?? Math.round((row.start_time_seconds ?? 0) * 100);
    const prefix = `${source}:${seq}:${row.split_index ?? 0}:`;
    const words = text.split(' ');
    for (let n = 0; n < words.length; n++) {
      const form = words[n].toLowerCase().replace(/[^a-z0-9]/g, '');
      if (form !== '' && form === last) repeats++;
      else {
        repeats = 0;
        last = form;
      }
      if (repeats < kMaxRepeats) out.push({ key: prefix + n, text: words[n] });
    }
  }
  return out.length > limit ? out.slice(out.length - limit) : out;
}

// One step of the glide: from `current` toward `target` by at most `maxStep` pixels.
export function glideStep(current: number, target: number, maxStep: number): number {
  const d = target - current;
  return Math.abs(d) <= maxStep ? target : current + Math.sign(d) * maxStep;
}
