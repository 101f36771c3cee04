// One recorded meeting after the fact: editable title, date and duration, where its full
// transcript is (with the way to make it when it is owed, stopped or failed), the way back to
// it, the workspace card, its notes or meeting document (or the prep's briefing), and its open
// action items.
import { motion } from 'framer-motion';
import { ChevronLeft, Mic } from 'lucide-react';
import { useState } from 'react';
import { invoke } from '../../ipc';
import { parseBriefing } from '../recording/briefing';
import { ReadOnlyBriefingCard } from '../recording/MeetingBriefPanel';
import { MeetingNotesPanel } from '../recording/MeetingNotesPanel';
import { ActionItemsPanel } from './ActionItemsPanel';
import { detailDate, detailDuration, splitDocument } from './detailModel';
import { useMeetingDetail } from './useMeetingDetail';
import { WorkspaceSyncBlock } from './WorkspaceSyncBlock';
import { meetingTitle } from '../../text';
import { useTranscriptHealth } from '../../hooks/useTranscriptHealth';
import { PrepDocuments } from '../prep/PrepDocuments';
import { FailureNote } from '../../components/FailureNote';
import { useActionFailure } from '../../hooks/useActionFailure';
import { StoredTranscript } from './StoredTranscript';

// What the content area shows: the notes (the start), the stored transcript, or the prep's briefing.
type DetailPane = 'notes' | 'transcript' | 'briefing';
const kPaneLabels: Record<DetailPane, string> = { notes: 'Notes', transcript: 'Transcript', briefing: 'Briefing' };

export interface MeetingDetailViewProps {
  sessionId: string;
  onBack?: () => void;
  onContinueMeeting?: (sessionId: string) => void;
}

function Spinner() {
  return (
    <div className="flex h-full flex-1 items-center justify-center">
      <div role="status" aria-label="Loading meeting" className="h-6 w-6 animate-spin rounded-full border-2 border-[var(--border-default)] border-t-[var(--accent)]" />
    </div>
  );
}

function TitleEditor({ title, onSave }: { title: string | null; onSave: (title: string) => void }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const shown = meetingTitle(title);
  if (!editing) {
    return (
      <h1 className="min-w-0 cursor-text truncate text-xl font-semibold" title={shown}
        onClick={() => { setText(title ?? ''); setEditing(true); }}>
        {shown}
      </h1>
    );
  }
  const save = () => {
    setEditing(false);
    const trimmed = text.trim();
    if (trimmed !== '') onSave(trimmed);
  };
  return (
    <input autoFocus aria-label="Meeting title" value={text} onChange={(e) => setText(e.target.value)} onBlur={save}
      onKeyDown={(e) => {
        if (e.key === 'Enter') save();
        if (e.key === 'Escape') setEditing(false);
      }}
      className="min-w-0 flex-1 rounded-md border border-[var(--border-default)] bg-transparent px-2 py-1 text-xl font-semibold" />
  );
}

export function MeetingDetailView({ sessionId, onBack, onContinueMeeting }: MeetingDetailViewProps) {
  const detail = useMeetingDetail(sessionId);
  const health = useTranscriptHealth(sessionId);
  const [pane, setPane] = useState<DetailPane>('notes');
  const [regenerating, setRegenerating] = useState(false);
  const regenerateFailure = useActionFailure();
  const startFailure = useActionFailure();
  const titleFailure = useActionFailure();

  if (detail.loading) return <Spinner />;
  const session = detail.session;
  if (!session) {
    return <div className="flex h-full flex-1 items-center justify-center text-[var(--text-secondary)]">Meeting not found</div>;
  }

  const now = Date.now();
  const { document, shown } = splitDocument(detail.notes);
  const prep = detail.prepBrief;
  const sections = parseBriefing(typeof prep?.generated_notes === 'string' ? prep.generated_notes : '');
  const hasBriefing = sections.length > 0;

  const regenerate = async () => {
    if (regenerating) return;
    setRegenerating(true);
    if (await regenerateFailure.attempt('Notes generation failed:', () => invoke('generate_notes_retroactive', { sessionId }))) detail.reload();
    setRegenerating(false);
  };
  const panes: DetailPane[] = hasBriefing ? ['notes', 'transcript', 'briefing'] : ['notes', 'transcript'];
  const shownPane = pane === 'briefing' && !hasBriefing ? 'notes' : pane;

  const addNote = async (text: string) => {
    try {
      await invoke('add_meeting_note', { sessionId, text, timestampSeconds: 0, linkedSegmentSeq: null, tags: null });
    } catch (err) {
      console.error('Failed to add note:', err);
      throw err;
    }
    detail.reload();
  };

  return (
    <div className="flex h-full min-w-0 flex-1 flex-col gap-4 px-6 py-5">
      <header className="flex flex-col gap-1">
        {onBack && (
          <button type="button" aria-label="Back to meeting list" onClick={onBack}
            className="flex w-fit items-center gap-1 text-xs text-[var(--text-secondary)] hover:text-[var(--text-primary)]">
            <ChevronLeft size={14} />Back
          </button>
        )}
        <div className="flex items-center gap-3">
          <TitleEditor title={session.title} onSave={(t) => void titleFailure.attempt('Failed to update title:', () => detail.updateTitle(t))} />
          {onContinueMeeting && (
            <button type="button" onClick={() => onContinueMeeting(session.id)}
              title={session.ended_at ? 'Continue this meeting' : 'Return to live recording'}
              className="ml-auto flex shrink-0 items-center gap-1.5 rounded-lg bg-[var(--accent)] px-3 py-1.5 text-sm text-white">
              <Mic size={14} />{session.ended_at ? 'Continue' : 'Return Live'}
            </button>
          )}
        </div>
        <div className="text-sm text-[var(--text-secondary)]" data-testid="meeting-when">
          {detailDate(session, now)} · {detailDuration(session, now)}
        </div>
        <FailureNote text={titleFailure.text} />
        {health.unsaved !== null && (
          <p className="text-xs text-[var(--text-secondary)]" data-testid="meeting-unsaved">{health.unsaved}</p>
        )}
        {(health.final !== null || health.canStart) && (
          <div className="flex items-center gap-3 text-xs text-[var(--text-secondary)]">
            {health.final !== null && <p role="status">{health.final}</p>}
            {health.canStart && (
              <button type="button"
                onClick={() => void startFailure.attempt('Failed to start the full transcript:', health.start)}
                className="shrink-0 rounded-md border border-[var(--border-default)] px-2 py-0.5 text-[var(--text-primary)]">
                Make the full transcript
              </button>
            )}
          </div>
        )}
        <FailureNote text={startFailure.text} />
      </header>
      <WorkspaceSyncBlock sessionId={sessionId} />
      <motion.div className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto" initial={{ opacity: 0 }} animate={{ opacity: 1 }}
        transition={{ duration: 0.12 }}>
        <div className="flex flex-wrap items-center gap-3">
          <button type="button" onClick={() => void regenerate()} disabled={regenerating}
            className="rounded-lg border border-[var(--warning)] bg-[var(--warning-muted)] px-3 py-1.5 text-sm text-[var(--warning-text)] disabled:opacity-70">
            {regenerating ? 'Generating…' : 'Regenerate notes'}
          </button>
          <div role="tablist" className="flex rounded-lg border border-[var(--border-default)] p-0.5 text-sm">
            {panes.map((p) => {
              const on = p === shownPane;
              return (
                <button key={p} type="button" role="tab" aria-selected={on} onClick={() => setPane(p)}
                  className={'rounded-md px-3 py-0.5 ' + (on ? 'bg-[var(--accent)] text-white' : 'text-[var(--text-secondary)]')}>
                  {kPaneLabels[p]}
                </button>
              );
            })}
          </div>
        </div>
        <FailureNote text={regenerateFailure.text} />
        {shownPane === 'briefing' ? (
          <ReadOnlyBriefingCard title={typeof prep?.title === 'string' ? prep.title : ''} sections={sections} />
        ) : shownPane === 'transcript' ? (
          <StoredTranscript sessionId={sessionId} />
        ) : (
          <div className="min-h-[420px] shrink-0 overflow-hidden rounded-xl border border-[var(--border-default)]" style={{ height: '60vh' }}>
            <MeetingNotesPanel
              sessionId={sessionId}
              notes={shown}
              priorNotes={[]}
              onAddNote={addNote}
              onDeleteNote={detail.deleteNote}
              elapsedSeconds={0}
              meetingDocument={document?.text ?? ''}
              isRecording={false}
              showSyncControls={false}
            />
          </div>
        )}
        {typeof prep?.id === 'string' && <PrepDocuments prepId={prep.id} heading="Prep documents" />}
        <ActionItemsPanel sessionId={sessionId} />
      </motion.div>
    </div>
  );
}
