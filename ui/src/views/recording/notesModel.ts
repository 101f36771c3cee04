// What the notes panel shows, decided from the notes, topics and prep notes it holds: the
// assistant's decisions, action items and key points (key points by topic), the user's own
// notes, earlier notes, and the one Markdown document "Copy" writes.
import type { MeetingNote, SessionTopic } from '../../ipc-types';

export function noteTags(note: Pick<MeetingNote, 'tags'>): string[] {
  if (!note.tags) return [];
  try {
    const parsed: unknown = JSON.parse(note.tags);
    return Array.isArray(parsed) ? parsed.filter((t): t is string => typeof t === 'string') : [];
  } catch {
    return [];
  }
}

export interface NotesInputs {
  notes: MeetingNote[];
  priorNotes: MeetingNote[];
  dismissed: ReadonlySet<string>;
  topics: SessionTopic[];
  prepNoteCount: number;
  isRecording: boolean;
  meetingDocument: string;
}

export interface TopicGroup {
  topic: SessionTopic;
  keyPoints: MeetingNote[];
}

export interface NotesView {
  decisions: MeetingNote[];
  actionItems: MeetingNote[];
  yourNotes: MeetingNote[];
  earlier: MeetingNote[];
  // Every topic in order with its key points; `current` is the first open one.
  topics: TopicGroup[];
  current: TopicGroup | null;
  otherPoints: MeetingNote[];
  documentMode: boolean;
  hasTopicContent: boolean;
  empty: boolean;
}

const topicOrder = (t: SessionTopic) => t.start_segment_seq ?? t.start_time ?? 0;
const isSealed = (n: MeetingNote) => n.status === 'sealed';
const hasSummary = (t: SessionTopic) => (t.summary ?? '').trim() !== '';

export function groupNotes(input: NotesInputs): NotesView {
  const visible = input.notes.filter((n) => !input.dismissed.has(n.id));
  const decisionsAll: MeetingNote[] = [];
  const actionsAll: MeetingNote[] = [];
  const keyPoints: MeetingNote[] = [];
  const yourNotes: MeetingNote[] = [];
  for (const note of visible) {
    const tags = noteTags(note);
    if (!tags.includes('ai')) yourNotes.push(note);
    else if (tags.includes('action-item')) actionsAll.push(note);
    else if (tags.includes('decision')) decisionsAll.push(note);
    else if (tags.includes('key-point')) keyPoints.push(note);
  }
  const earlier = input.priorNotes.filter((n) => !noteTags(n).includes('meeting-document'));

  const topics: TopicGroup[] = [...input.topics]
    .sort((a, b) => topicOrder(a) - topicOrder(b))
    .map((topic) => ({ topic, keyPoints: [] }));
  const byId = new Map(topics.map((g) => [g.topic.id, g]));
  const otherPoints: MeetingNote[] = [];
  for (const note of keyPoints) {
    const group = note.topic_id ? byId.get(note.topic_id) : undefined;
    if (group) group.keyPoints.push(note);
    else otherPoints.push(note);
  }
  const current = topics.find((g) => g.topic.end_time == null) ?? null;
  const hasTopicContent =
    (current?.keyPoints.length ?? 0) > 0 ||
    otherPoints.length > 0 ||
    topics.some((g) => g !== current && (g.keyPoints.length > 0 || hasSummary(g.topic)));
  const documentMode = !input.isRecording && input.meetingDocument.trim() !== '';
  const empty =
    !documentMode &&
    !hasTopicContent &&
    actionsAll.length + decisionsAll.length + keyPoints.length + yourNotes.length + earlier.length + input.prepNoteCount === 0;
  return {
    decisions: decisionsAll.filter((n) => !isSealed(n)),
    actionItems: actionsAll.filter((n) => !isSealed(n)),
    yourNotes,
    earlier,
    topics,
    current,
    otherPoints,
    documentMode,
    hasTopicContent,
    empty,
  };
}

// The notes as one Markdown document, or null when there is nothing to copy.
export function notesMarkdown(view: NotesView, meetingDocument: string): string | null {
  // The document is the model's; the user's own notes go with it, since it may leave them out.
  if (view.documentMode) {
    const own = view.yourNotes.map((n) => `- ${n.text.trim()}`);
    return own.length === 0 ? meetingDocument.trim() : `${meetingDocument.trim()}\n\n## Your Notes\n${own.join('\n')}`;
  }
  const blocks: string[][] = [];
  const block = (heading: string, lines: string[]) => {
    if (lines.length > 0) blocks.push([`## ${heading}`, ...lines, '']);
  };
  const items = (notes: MeetingNote[], mark = '- ') => notes.map((n) => mark + n.text.trim());
  block('Decisions', items(view.decisions));
  block('Action Items', items(view.actionItems, '- [ ] '));
  for (const { topic, keyPoints } of view.topics) {
    if (keyPoints.length === 0 && !hasSummary(topic)) continue;
    const summary = (topic.summary ?? '').trim();
    block((topic.topic_name ?? '').trim() || 'Topic', [...(summary ? [summary] : []), ...items(keyPoints)]);
  }
  block('Current discussion', items(view.otherPoints));
  block('Your Notes', items(view.yourNotes));
  block('Earlier Notes', items(view.earlier));
  if (blocks.length === 0) return null;
  return `# Meeting Notes\n\n${blocks.flat().join('\n')}`.trim();
}
