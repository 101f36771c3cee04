// The notes of one meeting: the assistant's decisions, action items and key points (grouped by
// discussion topic), the user's own notes, earlier notes and the prep's notes, with a line to
// add a note. After the meeting, with a meeting document, it shows that document in place of
// the assistant's sections, and the user's own notes under it.
import { AnimatePresence, motion } from 'framer-motion';
import { Check, ChevronRight, Copy, Flag, Hash, Plus, SquareCheckBig, Star, X } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { RichText } from '../../components/RichText';
import { errorText } from '../../hooks/useRecordingController';
import { FailureNote } from '../../components/FailureNote';
import { useReducedMotion } from '../../hooks/useReducedMotion';
import { invoke, listen } from '../../ipc';
import type { MeetingNote, PrepNote, SessionTopic } from '../../ipc-types';
import { groupNotes, notesMarkdown } from './notesModel';
import { logFailed } from '../../logFailed';

export interface MeetingNotesPanelProps {
  sessionId: string | null;
  notes: MeetingNote[];
  priorNotes?: MeetingNote[];
  // A rejected add or delete is shown beside the notes with its reason; a note that could not be
  // added goes back into the input.
  onAddNote: (text: string, seconds: number) => void | Promise<unknown>;
  onDeleteNote: (id: string) => void | Promise<unknown>;
  elapsedSeconds: number;
  meetingDocument?: string;
  isRecording?: boolean;
  showSyncControls?: boolean;
  // The workspace sync card of the meeting; drawn after the meeting when sync controls show.
  syncCard?: ReactNode;
}

type Kind = 'action' | 'decision' | 'key' | 'user';

const kKinds: Record<Kind, { icon: typeof Flag; colour: string; card: string }> = {
  action: {
    icon: SquareCheckBig,
    colour: 'var(--rust, var(--warning-text))',
    card: 'border-[var(--warning)] bg-[var(--warning-muted)]',
  },
  decision: { icon: Flag, colour: 'var(--moss, var(--info-text))', card: 'border-[var(--info)] bg-[var(--info-muted)]' },
  key: { icon: Hash, colour: 'var(--indigo, var(--text-secondary))', card: 'border-[var(--border-subtle,var(--border-default))] bg-[var(--bg-surface)]' },
  user: {
    icon: Star,
    colour: 'var(--ember, var(--warning-text))',
    card: 'border-[var(--warning)] bg-[color-mix(in_srgb,var(--warning-muted)_60%,transparent)]',
  },
};

// Within this distance of the end the list follows new notes.
const kStickPx = 40;
const kCopiedMs = 1500;

function stamp(seconds: number | null): string | null {
  if (seconds == null || !Number.isFinite(seconds)) return null;
  const s = Math.max(0, Math.floor(seconds));
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}

export function MeetingNotesPanel({
  sessionId, notes, priorNotes = [], onAddNote, onDeleteNote, elapsedSeconds, meetingDocument = '',
  isRecording = true, showSyncControls = true, syncCard,
}: MeetingNotesPanelProps) {
  const reduced = useReducedMotion();
  const [input, setInput] = useState('');
  const [prepNotes, setPrepNotes] = useState<PrepNote[]>([]);
  const [prepCollapsed, setPrepCollapsed] = useState(false);
  const [copied, setCopied] = useState(false);
  const [dismissed, setDismissed] = useState<ReadonlySet<string>>(new Set());
  const [dismissError, setDismissError] = useState<string | null>(null);
  const [noteFailure, setNoteFailure] = useState<string | null>(null);
  const [topics, setTopics] = useState<SessionTopic[]>([]);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const listRef = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const seenCount = useRef(notes.length);
  const sessionRef = useRef(sessionId);
  sessionRef.current = sessionId;
  // The "copied" mark's timer ends with the panel.
  const copiedTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(copiedTimer.current), []);

  useEffect(() => {
    setPrepNotes([]);
    setTopics([]);
    if (sessionId === null) return;
    const loadTopics = () =>
      invoke('get_session_topics', { sessionId })
        .then((list) => {
          if (sessionRef.current === sessionId && Array.isArray(list)) setTopics(list);
        })
        .catch(logFailed('get_session_topics'));
    invoke('get_prep_notes_for_session', { sessionId })
      .then((list) => {
        if (sessionRef.current === sessionId) setPrepNotes(Array.isArray(list) ? list : []);
      })
      .catch(logFailed('get_prep_notes_for_session'));
    void loadTopics();
    return listen('notes-updated', () => void loadTopics());
  }, [sessionId]);

  const view = useMemo(
    () => groupNotes({ notes, priorNotes, dismissed, topics, prepNoteCount: prepNotes.length, isRecording, meetingDocument }),
    [notes, priorNotes, dismissed, topics, prepNotes.length, isRecording, meetingDocument],
  );

  useEffect(() => {
    const grew = notes.length > seenCount.current;
    seenCount.current = notes.length;
    const list = listRef.current;
    if (grew && stick.current && list) list.scrollTo?.({ top: list.scrollHeight, behavior: reduced ? 'auto' : 'smooth' });
  }, [notes.length, reduced]);

  const toggle = (key: string) =>
    setExpanded((open) => {
      const next = new Set(open);
      if (!next.delete(key)) next.add(key);
      return next;
    });

  // Hidden at once; a refusal brings the note back with the core's reason, since the user
  // asked for it to be left out of the sync too.
  const dismiss = (id: string) => {
    setDismissError(null);
    setDismissed((held) => new Set(held).add(id));
    invoke('dismiss_meeting_note', { noteId: id }).catch((err) => {
      setDismissed((held) => {
        const next = new Set(held);
        next.delete(id);
        return next;
      });
      setDismissError(errorText(err));
    });
  };

  const copy = async () => {
    const text = notesMarkdown(view, meetingDocument);
    if (text === null) return;
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
      window.clearTimeout(copiedTimer.current);
      copiedTimer.current = window.setTimeout(() => setCopied(false), kCopiedMs);
    } catch {
      // nothing to tell: the notes are still on screen
    }
  };

  const add = () => {
    const text = input.trim();
    if (text === '') return;
    setInput('');
    setNoteFailure(null);
    Promise.resolve(onAddNote(text, elapsedSeconds)).catch((err) => {
      setNoteFailure(errorText(err));
      setInput((typed) => (typed === '' ? text : typed));
    });
  };

  const remove = (id: string) => {
    setNoteFailure(null);
    Promise.resolve(onDeleteNote(id)).catch((err) => setNoteFailure(errorText(err)));
  };

  const card = (note: MeetingNote, kind: Kind, action: 'dismiss' | 'delete' | null) => {
    const { icon: Icon, colour, card: look } = kKinds[kind];
    const time = stamp(note.timestamp_seconds);
    return (
      <motion.li
        key={note.id}
        layout={false}
        initial={reduced ? { opacity: 0 } : { opacity: 0, y: 6 }}
        animate={{ opacity: 1, y: 0, height: 'auto' }}
        exit={reduced ? { opacity: 0 } : { opacity: 0, height: 0 }}
        transition={{ duration: 0.32, ease: [0.22, 1, 0.36, 1] }}
        className={`group relative flex gap-2 rounded-md border px-2.5 py-2 ${look}`}
        data-note-id={note.id}
      >
        <Icon aria-hidden size={14} style={{ color: colour }} className="mt-0.5 shrink-0" />
        <div className="min-w-0 flex-1">
          {time && <span className="t-num mr-1 text-[10px]">{time}</span>}
          <RichText
            text={note.text}
            compact
            className={kind === 'user' ? 'font-(family-name:--font-hand) text-[16px]! leading-[1.35]!' : 'text-[13px]!'}
          />
        </div>
        {action === 'dismiss' && (
          <button
            type="button"
            title="Not needed — remove from notes and exclude from sync"
            onClick={() => dismiss(note.id)}
            className="invisible shrink-0 self-start text-[11px] text-[var(--text-tertiary)] group-hover:visible"
          >
            Not needed
          </button>
        )}
        {action === 'delete' && (
          <button
            type="button"
            aria-label="Delete note"
            title="Delete note"
            onClick={() => remove(note.id)}
            className="invisible shrink-0 self-start text-[var(--text-tertiary)] group-hover:visible"
          >
            <X size={12} />
          </button>
        )}
      </motion.li>
    );
  };

  const section = (opts: {
    id: string;
    label: string;
    kind: Kind;
    notes: MeetingNote[];
    action: 'dismiss' | 'delete' | null;
    collapsible?: boolean;
    summary?: string;
  }) => {
    if (opts.notes.length === 0 && !opts.summary) return null;
    const { icon: Icon, colour } = kKinds[opts.kind];
    const open = !opts.collapsible || expanded.has(opts.id);
    const heading = (
      <>
        <Icon aria-hidden size={12} style={{ color: colour }} />
        <span className="t-caption">{opts.label.toUpperCase()}</span>
        <span className="t-num text-[10px]">{opts.notes.length}</span>
      </>
    );
    return (
      <section key={opts.id} aria-label={opts.label} className="space-y-1.5">
        {opts.collapsible ? (
          <button type="button" aria-expanded={open} onClick={() => toggle(opts.id)} className="flex items-center gap-1.5">
            <ChevronRight aria-hidden size={12} className={open ? 'rotate-90 transition-transform' : 'transition-transform'} />
            {heading}
          </button>
        ) : (
          <div className="flex items-center gap-1.5">{heading}</div>
        )}
        {opts.summary && <RichText text={opts.summary} compact className="text-[var(--text-secondary)]" />}
        {open && (
          <ul className="space-y-1.5">
            <AnimatePresence initial={false}>{opts.notes.map((n) => card(n, opts.kind, opts.action))}</AnimatePresence>
          </ul>
        )}
      </section>
    );
  };

  const others = view.topics.filter((g) => g !== view.current);
  return (
    <div className="flex h-full min-h-0 flex-col" aria-label="Meeting notes">
      <header className="flex items-center gap-2 px-4 py-3">
        <span className="t-h3">Notes</span>
        {!view.documentMode && <span className="t-num text-[11px]">{notes.length}</span>}
        <div className="ml-auto flex items-center gap-2">
          {!view.empty && (
            <button type="button" title="Copy all notes as one document" onClick={() => void copy()} className="glass-button flex items-center gap-1 rounded px-2 py-0.5 text-xs">
              {copied ? <Check aria-hidden size={12} /> : <Copy aria-hidden size={12} />}
              {copied ? 'Copied' : 'Copy'}
            </button>
          )}
          {isRecording && (
            <span className="flex items-center gap-1 text-xs text-[var(--danger)]">
              <span className="recording-dot h-1.5 w-1.5 rounded-full bg-[var(--danger)]" />
              Live
            </span>
          )}
        </div>
      </header>
      {dismissError && (
        <div role="alert" className="mx-4 mb-2 rounded border border-[var(--danger)] bg-[var(--danger-muted)] px-2 py-1 text-xs text-[var(--danger-text)]">
          {dismissError}
        </div>
      )}
      {!isRecording && sessionId !== null && showSyncControls && syncCard}
      {prepNotes.length > 0 && (
        <div className="px-4 pb-2">
          <button type="button" aria-expanded={!prepCollapsed} onClick={() => setPrepCollapsed((c) => !c)} className="flex items-center gap-1.5">
            <ChevronRight aria-hidden size={12} className={prepCollapsed ? '' : 'rotate-90'} />
            <span className="t-caption">From prep</span>
            <span className="t-num text-[10px]">{prepNotes.length}</span>
          </button>
          {!prepCollapsed && (
            <ul className="mt-1 space-y-1">
              {prepNotes.map((p) => (
                <li key={p.id} className="flex gap-1.5 text-sm">
                  <span aria-hidden>•</span>
                  <RichText text={p.text} compact />
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      <div
        ref={listRef}
        data-notes-list
        onScroll={(e) => {
          const el = e.currentTarget;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight <= kStickPx;
        }}
        className="notepad-scroll min-h-0 flex-1 space-y-4 overflow-y-auto px-4 pb-3"
      >
        {view.documentMode ? (
          <>
            <motion.div initial={reduced ? false : { opacity: 0 }} animate={{ opacity: 1 }} transition={{ duration: 0.4 }}>
              <RichText text={meetingDocument} className="meeting-document" />
            </motion.div>
            {section({ id: 'yours', label: 'Your Notes', kind: 'user', notes: view.yourNotes, action: 'delete' })}
          </>
        ) : view.empty ? (
          <div className="py-10 text-center">
            <p className="text-sm text-[var(--text-secondary)]">{isRecording ? 'Listening…' : 'No notes yet'}</p>
            <p className="mt-1 text-xs text-[var(--text-tertiary)]">
              {isRecording ? "Decisions, action items, and key points will appear here as they're discussed." : 'Type a note below to start'}
            </p>
          </div>
        ) : (
          <>
            {section({ id: 'decisions', label: 'Decisions', kind: 'decision', notes: view.decisions, action: 'dismiss' })}
            {section({ id: 'actions', label: 'Action Items', kind: 'action', notes: view.actionItems, action: 'dismiss' })}
            {view.hasTopicContent && <div className="t-caption text-[10px]">Topics Discussed</div>}
            {view.current &&
              section({
                id: `topic:${view.current.topic.id}`,
                label: (view.current.topic.topic_name ?? '').trim() || 'Current discussion',
                kind: 'key',
                notes: view.current.keyPoints,
                action: 'dismiss',
                collapsible: !isRecording,
              })}
            {section({
              id: 'other',
              label: view.current ? 'Other points' : 'Current discussion',
              kind: 'key',
              notes: view.otherPoints,
              action: 'dismiss',
              collapsible: !isRecording,
            })}
            {others.map((g) =>
              section({
                id: `topic:${g.topic.id}`,
                label: (g.topic.topic_name ?? '').trim() || 'Topic',
                kind: 'key',
                notes: g.keyPoints,
                action: null,
                collapsible: true,
                summary: (g.topic.summary ?? '').trim() || g.keyPoints.at(-1)?.text,
              }),
            )}
            {section({ id: 'yours', label: 'Your Notes', kind: 'user', notes: view.yourNotes, action: 'delete' })}
            {section({ id: 'earlier', label: 'Earlier Notes', kind: 'key', notes: view.earlier, action: null, collapsible: true })}
          </>
        )}
      </div>
      <FailureNote text={noteFailure} className="mx-4 mb-1" />
      <div className="flex items-center gap-2 border-t border-[var(--border-default)] px-4 py-2">
        <input
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') add();
          }}
          placeholder="Add a note..."
          aria-label="Add a note"
          className="glass-input min-w-0 flex-1 rounded px-2 py-1 text-sm"
        />
        <button type="button" aria-label="Add note" disabled={input.trim() === ''} onClick={add} className="glass-button rounded p-1.5 disabled:opacity-40">
          <Plus aria-hidden size={14} />
        </button>
      </div>
    </div>
  );
}
