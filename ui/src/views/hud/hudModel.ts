// Pure rules of the heads-up windows: the session's start, the clock, card ages, the nudge
// stack, the current topic and the context strip's line.
import { readCoreTime } from '../../coreTime';
import type { LiveCard, SessionTopic } from '../../ipc-types';

export const NUDGE_POSITIONS = [
  { label: 'CUE', colour: 'var(--accent, #7be3a8)' },
  { label: 'CALLBACK', colour: '#a07ec8' },
  { label: 'WATCH', colour: '#e8b074' },
] as const;

const kZoneSuffix = /[+-]\d{2}:?\d{2}$/;

// The session's start in milliseconds. A text with a zone is read as it stands; one without is
// UTC (the core writes UTC), with or without the "T".
export function sessionStartMs(startedAt: string | null | undefined, now: number = Date.now()): number {
  if (startedAt == null) return now;
  let text = startedAt.trim();
  if (!text.includes('Z') && !kZoneSuffix.test(text)) {
    if (!text.includes('T')) text = text.replace(' ', 'T');
    text = `${text}Z`;
  }
  const at = Date.parse(text);
  return Number.isNaN(at) ? now : at;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

export function clockText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s % 60)}` : `${pad2(m)}:${pad2(s % 60)}`;
}

export function cardAge(createdAt: string | null | undefined, now: number = Date.now()): string {
  if (!createdAt) return 'just now';
  const at = readCoreTime(createdAt, () => now).getTime();
  if (Number.isNaN(at)) return 'just now';
  const s = Math.floor((now - at) / 1000);
  if (s < 10) return 'just now';
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  return `${Math.floor(s / 3600)}h ago`;
}

// Suggestions not dismissed here, newest first: the top three are shown, the rest wait.
export function nudgeStack(cards: readonly LiveCard[], dismissed: ReadonlySet<string>): { shown: LiveCard[]; waiting: number } {
  const nudges = cards.filter((c) => c.type === 'suggest' && !dismissed.has(c.id));
  return { shown: nudges.slice(0, NUDGE_POSITIONS.length), waiting: Math.max(0, nudges.length - NUDGE_POSITIONS.length) };
}

export function currentTopic(topics: readonly SessionTopic[]): SessionTopic | null {
  return topics.find((t) => t.end_time == null) ?? topics[topics.length - 1] ?? null;
}

// Where a topic ends on the clock: its end, unless that lies beyond the elapsed time.
function topicEnd(topic: SessionTopic, elapsed: number): number {
  return topic.end_time != null && topic.end_time < elapsed ? topic.end_time : elapsed;
}

export function topicMinutes(topic: SessionTopic, elapsed: number): number {
  return Math.max(0, Math.floor((topicEnd(topic, elapsed) - (topic.start_time ?? 0)) / 60));
}

// Each topic's share of the bar; a topic still open runs to the elapsed time.
export function topicShare(topic: SessionTopic, elapsed: number): number {
  const end = topic.end_time ?? elapsed;
  return Math.max(0, end - (topic.start_time ?? 0)) / Math.max(elapsed, 1);
}

// The strip's line: topic and question of the newest suggestion, when it names a topic.
export function stripLine(cards: readonly LiveCard[]): { topic: string; asked: string } | null {
  const newest = cards.find((c) => c.type === 'suggest');
  if (!newest) return null;
  const topic = newest.depth || newest.triggered_by;
  return topic ? { topic, asked: newest.headline } : null;
}
