// The chat side panel's decisions, apart from React: stored histories, the texts it sends and
// shows, and the lines of a prep's file progress.
import type { ChatContext } from '../app/rootRules';
import { counted } from '../../text';

export type Role = 'user' | 'assistant' | 'system';

export interface ChatMsg {
  role: Role;
  content: string;
  timestamp: string;
}

export interface QueuedItem {
  text: string;
  files: string[];
}

// A staged document as `stage_prep_chat_files` answers it.
export interface StagedDoc {
  id?: unknown;
  filename?: unknown;
  contentChars?: unknown;
  tokenEstimate?: unknown;
}

export const kHistoryMessages = 20;
export const kFreshMs = 9000;
export const kMinWidth = 240;
export const kMaxWidth = 600;
export const kStartWidth = 340;

export const TEXT = {
  processFile: 'Process the attached file.',
  stageFailed: "We couldn't attach those files. Please try again.",
  refineAnswer:
    'I added that as criteria on the same inline proposal. Qel will keep iterating there, and you can keep sending follow-ups while it works.',
  separator: '── New conversation ──',
  freshConfirm: 'Start a fresh conversation? The current chat will be saved and you can scroll up to see it.',
  queuedNote: 'queued — will send when agent finishes',
  attachTip: 'Attach a file (PDF, doc, screenshot) — or drag & drop, or paste',
  browserPick: 'Choose a file from this browser',
  prepOnly: 'Files can be sent from this browser only in a meeting prep\'s chat.',
} as const;

// The bridge takes request bodies up to 16 MiB and a byte travels as up to four characters of a
// JSON number list: larger files cannot be sent from the page.
export const BROWSER_FILE_MAX_BYTES = 4_000_000;

export function tooLargeLine(name: string): string {
  return `${name}: larger than 4 MB, too large to send from this browser window`;
}

const kRoles = new Set(['user', 'assistant', 'system']);

export const contextKey = (c: Pick<ChatContext, 'type' | 'id'>): string => `${c.type}:${c.id ?? ''}`;

// A stored message list; anything unreadable reads as no messages.
export function parseHistory(text: unknown): ChatMsg[] {
  if (typeof text !== 'string' || text.trim() === '') return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed
    .filter((m) => m !== null && typeof m === 'object' && kRoles.has(m.role) && typeof m.content === 'string')
    .map((m) => ({ role: m.role, content: m.content, timestamp: typeof m.timestamp === 'string' ? m.timestamp : '' }));
}

const same = (a: ChatMsg, b: ChatMsg) => a.role === b.role && a.content === b.content && a.timestamp === b.timestamp;

// The stored list of a context and what this panel added to it meanwhile (typed before the
// stored list arrived, or an answer stored while the user was elsewhere).
export function mergeLoaded(loaded: ChatMsg[], held: ChatMsg[] | undefined): ChatMsg[] {
  if (!held || held.length === 0) return loaded;
  return [...loaded, ...held.filter((m) => !loaded.some((l) => same(l, m)))];
}

// The conversation as the model reads it: the last 20 messages that are not system notes.
export function historyText(messages: readonly ChatMsg[]): string {
  return messages
    .filter((m) => m.role !== 'system')
    .slice(-kHistoryMessages)
    .map((m) => `${m.role === 'user' ? 'User' : 'Assistant'}: ${m.content}`)
    .join('\n');
}

export function fileName(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== '');
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

export function addPaths(pending: readonly string[], paths: readonly unknown[]): string[] {
  const out = [...pending];
  for (const p of paths) if (typeof p === 'string' && p !== '' && !out.includes(p)) out.push(p);
  return out;
}

// What the list shows for a message typed with files.
export function userMessageText(text: string, files: readonly string[]): string {
  if (files.length === 0) return text;
  const markers = files.map((f) => `[\u{1F4CE} ${fileName(f)}]`).join(' ');
  return text ? `${markers}\n${text}` : markers;
}

const attachedPrefix = (files: readonly string[]) => `I've attached ${files.map(fileName).join(', ')}.`;

// What the model is sent for a message typed with files.
export function sentMessage(text: string, files: readonly string[]): string {
  if (files.length === 0) return text;
  return text
    ? `${attachedPrefix(files)} ${text}`
    : `${attachedPrefix(files)} Use the attached document context and extract the key information.`;
}

// Follow-ups typed while an answer was pending, sent as one message.
export function queueMessage(items: readonly QueuedItem[]): string {
  const lines = items.map((i) => (i.files.length > 0 ? `${attachedPrefix(i.files)} ${i.text}` : i.text));
  if (lines.length === 1) return lines[0];
  return `I have ${lines.length} follow-up items. Address each:\n${lines.map((l, n) => `${n + 1}. ${l}`).join('\n')}`;
}

export function attachedNotice(n: number): string {
  return `Attached ${n} file${n === 1 ? '' : 's'}. Qel can use the extracted text now while deeper indexing continues in the background.`;
}

const num = (v: unknown) => (typeof v === 'number' ? v : Number(v) || 0).toLocaleString();

export function stagedLine(doc: StagedDoc): string {
  return `${String(doc.filename ?? '')}: ready for chat now (${num(doc.contentChars)} chars, ~${num(doc.tokenEstimate)} tokens)`;
}

type Obj = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

// The status line of a prep file event, or null when it belongs to another prep.
export function prepEventLine(
  event: 'prep:file-progress' | 'prep:file-done',
  payload: unknown,
  prepId: string,
): { key: string; line: string } | null {
  const p = (payload ?? {}) as Obj;
  const eventPrep = str(p.prep_id) || str(p.prepId);
  if (eventPrep && eventPrep !== prepId) return null;
  const key = str(p.document_id) || str(p.documentId) || str(p.filename) || 'file';
  const name = str(p.filename) || 'File';
  if (str(p.error)) return { key, line: `${name}: ${str(p.error)}` };
  if (event === 'prep:file-done') {
    const facts = typeof p.facts_count === 'number' ? p.facts_count : 0;
    return { key, line: `${name}: indexed${facts ? ` (${counted(facts, 'fact')})` : ''}` };
  }
  return { key, line: `${name}: ${str(p.detail) || str(p.status) || 'working'}` };
}

export function subline(type: string): string {
  switch (type) {
    case 'general':
      return 'Ask anything across all meetings';
    case 'prep':
      return 'Preparing for this meeting';
    case 'meeting':
      return 'About this recording';
    case 'notes':
      return 'Helping with the open notes';
    default:
      return 'Chat';
  }
}

export function emptyText(context: ChatContext): string {
  if (context.type === 'general') return 'Ask anything about your meetings';
  if (context.type === 'notes') return 'Ask about these notes, or request a change';
  return `Chat about ${context.label}`;
}

export function placeholder(p: { files: boolean; busy: boolean; notes: boolean; target: boolean }): string {
  if (p.files) return 'Add context about this file (optional)...';
  if (p.busy) return 'Type to queue a follow-up...';
  if (p.notes && p.target) return 'Ask for changes to this proposal...';
  if (p.notes) return 'Ask, organize, or request a notes change...';
  return 'Type a message...';
}

export function suggestionCount(n: number): string {
  return `${n} note suggestion${n === 1 ? '' : 's'} to review`;
}

export const clampWidth = (w: number): number => Math.min(kMaxWidth, Math.max(kMinWidth, w));

// The panel's first width: 340 px where the window has room, less in a small one (the window's
// own default is 900 px wide), so the view beside it keeps room to read; never under 240.
export const kStartShareOfWindow = 0.28;
export function startWidth(windowWidth: number): number {
  return Math.round(clampWidth(Math.min(kStartWidth, windowWidth * kStartShareOfWindow)));
}
