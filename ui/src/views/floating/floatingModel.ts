// What the floating transcript draws, as pure functions of the rows, topics and cards it holds:
// speaker blocks and their paragraphs, topic dividers, the cards placed between blocks, avatar
// initials and colours, and the dominant speaker of a selected stretch.
import type { TranscriptSegment } from '../../ipc-types';
import type { ProvisionalLine } from '../../transcript/provisional';
import { isNamedSpeaker, startsNewBlock, type KnownSpeaker } from './transcriptRules';

export interface FloatingCard {
  id: string;
  type: string;
  headline: string;
  timestamp_seconds?: number | null;
}

export interface FloatingTopic {
  id: string;
  topic_name: string | null;
  start_time?: number | null;
  start_segment_seq?: number | null;
  end_segment_seq?: number | null;
}

export interface SpeakerBlock {
  speaker: string;
  speakerIndex: number | null;
  rows: TranscriptSegment[];
}

// Pauses that start a new paragraph: any long gap, or a shorter one after a finished sentence.
const kParagraphGapSeconds = 1.5;
const kSentenceGapSeconds = 0.3;
// A provisional line is covered once a committed row reaches this close to its end.
const kProvisionalCoveredSeconds = 0.1;
// A row that somehow has no length still weighs something when the dominant speaker is chosen.
const kMinRowWeightSeconds = 0.01;

export const AVATAR_COLOURS = ['#5B8DEF', '#F29F58', '#7CC77B', '#E16A85', '#A878E8', '#4DC4C4'];

export function avatarColour(index: number | null | undefined): string {
  return AVATAR_COLOURS[Math.abs(index ?? 0) % AVATAR_COLOURS.length];
}

export function knownSpeakers(rows: readonly TranscriptSegment[]): KnownSpeaker[] {
  const byIndex = new Map<number, string>();
  for (const row of rows) {
    if (row.speaker_index == null) continue;
    byIndex.set(row.speaker_index, row.speaker);
  }
  return [...byIndex].map(([index, name]) => ({ index, name }));
}

export function speakerBlocks(rows: readonly TranscriptSegment[]): SpeakerBlock[] {
  const blocks: SpeakerBlock[] = [];
  let prev: TranscriptSegment | null = null;
  for (const row of rows) {
    if (startsNewBlock(prev, row)) blocks.push({ speaker: row.speaker, speakerIndex: row.speaker_index ?? null, rows: [] });
    blocks[blocks.length - 1].rows.push(row);
    prev = row;
  }
  return blocks;
}

const kSentenceEnd = /[.?!]$/;

export function paragraphs(rows: readonly TranscriptSegment[]): TranscriptSegment[][] {
  const out: TranscriptSegment[][] = [];
  let prev: TranscriptSegment | null = null;
  for (const row of rows) {
    const gap = prev ? row.start_time_seconds - prev.end_time_seconds : 0;
    const breaks =
      prev === null ||
      gap > kParagraphGapSeconds ||
      (kSentenceEnd.test(prev.text.trimEnd()) && gap > kSentenceGapSeconds);
    if (breaks) out.push([]);
    out[out.length - 1].push(row);
    prev = row;
  }
  return out;
}

export function topicOf(seq: number, topics: readonly FloatingTopic[]): FloatingTopic | undefined {
  return topics.find(
    (t) => t.start_segment_seq != null && seq >= t.start_segment_seq && (t.end_segment_seq == null || seq <= t.end_segment_seq),
  );
}

// The topic whose divider goes above each block, or undefined: a divider marks where a topic
// begins, so a topic that starts inside a block gets none.
export function blockDividers(blocks: readonly SpeakerBlock[], topics: readonly FloatingTopic[]): (FloatingTopic | undefined)[] {
  return blocks.map((block, i) => {
    const topic = topicOf(block.rows[0].sequence_number, topics);
    if (!topic) return undefined;
    if (i === 0) return topic;
    const prevRows = blocks[i - 1].rows;
    const before = topicOf(prevRows[prevRows.length - 1].sequence_number, topics);
    return before?.id === topic.id ? undefined : topic;
  });
}

// The cards shown after each block: those timed from the block's end up to the next block's
// start; untimed cards go after the last block.
export function cardsAfterBlocks<C extends FloatingCard>(blocks: readonly SpeakerBlock[], cards: readonly C[]): C[][] {
  return blocks.map((block, i) => {
    const end = block.rows[block.rows.length - 1].end_time_seconds;
    const next = i + 1 < blocks.length ? blocks[i + 1].rows[0].start_time_seconds : Infinity;
    const last = i + 1 === blocks.length;
    return cards.filter((c) =>
      c.timestamp_seconds == null ? last : c.timestamp_seconds >= end && c.timestamp_seconds < next,
    );
  });
}

const pad2 = (n: number) => String(n).padStart(2, '0');

export function timeLabel(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${pad2(Math.floor(s / 60))}:${pad2(s % 60)}`;
}

// What a block says of its speaker. Once the meeting's speakers are settled (it has ended and no
// final pass is still at work), a block left without a speaker (a negative index, or still the
// core's placeholder) is no longer waiting for one.
export const UNKNOWN_SPEAKER = 'Unknown speaker';

export function isPlaceholderName(name: string): boolean {
  return /^\(.*\)$/.test(name.trim());
}

export function shownSpeaker(block: Pick<SpeakerBlock, 'speaker' | 'speakerIndex'>, settled: boolean): string {
  if (!settled) return block.speaker;
  const unlabelled = (block.speakerIndex != null && block.speakerIndex < 0) || isPlaceholderName(block.speaker);
  return unlabelled ? UNKNOWN_SPEAKER : block.speaker;
}

// A name in parentheses is the core's placeholder for a speaker not yet known ("(pending)"),
// never a person: it reads as unnamed rather than as the letter "(".
export function initials(name: string): string {
  if (!isNamedSpeaker(name) || isPlaceholderName(name) || name === UNKNOWN_SPEAKER) return '??';
  const words = name.trim().split(/\s+/);
  const letters = words.length === 1 ? [...words[0]].slice(0, 1) : [[...words[0]][0], [...words[words.length - 1]][0]];
  return letters.join('').toUpperCase();
}

// The speaker index that talks longest among the rows starting inside [tStart, tEnd]; a tie
// goes to the one met first. Null when no row starts there.
export function dominantSpeaker(rows: readonly TranscriptSegment[], tStart: number, tEnd: number): number | null {
  const talk = new Map<number, number>();
  for (const row of rows) {
    if (row.speaker_index == null) continue;
    if (row.start_time_seconds < tStart || row.start_time_seconds > tEnd) continue;
    const weight = Math.max(row.end_time_seconds - row.start_time_seconds, kMinRowWeightSeconds);
    talk.set(row.speaker_index, (talk.get(row.speaker_index) ?? 0) + weight);
  }
  let winner: number | null = null;
  let most = -Infinity;
  for (const [index, seconds] of talk) {
    if (seconds > most) {
      winner = index;
      most = seconds;
    }
  }
  return winner;
}

export function provisionalCovered(line: ProvisionalLine, rows: readonly TranscriptSegment[]): boolean {
  const end = line.ts_end;
  return end > 0 && rows.some((r) => r.end_time_seconds >= end - kProvisionalCoveredSeconds);
}

// Gives every row of `index` the name `name`; the rows it changed and their old names come back
// so a refused rename can be put back.
export function renameRows(
  rows: readonly TranscriptSegment[],
  index: number,
  name: string,
): { rows: TranscriptSegment[]; previous: Map<TranscriptSegment, string> } {
  const previous = new Map<TranscriptSegment, string>();
  const out = rows.map((r) => {
    if (r.speaker_index !== index || r.speaker === name) return r;
    const renamed = { ...r, speaker: name };
    previous.set(renamed, r.speaker);
    return renamed;
  });
  return { rows: out, previous };
}

// Puts back the old names of the rows a rename changed, unless a later change replaced them.
export function restoreNames(rows: readonly TranscriptSegment[], previous: Map<TranscriptSegment, string>): TranscriptSegment[] {
  return rows.map((r) => (previous.has(r) ? { ...r, speaker: previous.get(r)! } : r));
}
