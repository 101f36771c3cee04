// A stored meeting's transcript as the core holds it now (after the final pass, with its final
// labels), read whole and drawn in speaker blocks, with a place to name each of its speakers. It
// needs nothing of the meeting's live side: a meeting recorded before the program last started,
// or never open in this window, is named the same way.
import { Pencil } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { FailureNote } from '../../components/FailureNote';
import { useActionFailure } from '../../hooks/useActionFailure';
import { invoke, listen } from '../../ipc';
import type { TranscriptSegment } from '../../ipc-types';
import { rowKey, sortRows } from '../../transcript/rows';
import { avatarColour, knownSpeakers, paragraphs, shownSpeaker, speakerBlocks, timeLabel } from '../floating/floatingModel';
import { speakerBadge } from './storedTranscriptModel';

// Events after which the core's rows differ from the ones drawn.
const kChangedEvents = ['transcript:relabeled', 'transcript:corrected', 'transcript:split', 'speakers:renamed'];

function Avatar({ name, index }: { name: string; index: number | null }) {
  return (
    <span aria-hidden className="flex h-7 w-7 shrink-0 items-center justify-center rounded-full text-[11px] font-semibold text-white"
      style={{ background: avatarColour(index) }}>
      {speakerBadge(name)}
    </span>
  );
}

function SpeakerChip({ name, index, onRename }: { name: string; index: number; onRename: (index: number, name: string) => Promise<boolean> }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const [saving, setSaving] = useState(false);
  const save = async () => {
    const next = text.trim();
    if (next === '' || saving) return;
    setSaving(true);
    if (await onRename(index, next)) setEditing(false);
    setSaving(false);
  };
  if (!editing) {
    return (
      <span className="flex items-center gap-1.5 rounded-full border border-[var(--border-default)] py-0.5 pl-0.5 pr-2 text-sm" data-speaker-index={index}>
        <Avatar name={name} index={index} />
        <span>{name}</span>
        <button type="button" aria-label={`Rename ${name}`} title={`Rename ${name}`} onClick={() => { setText(name); setEditing(true); }}
          className="rounded p-0.5 text-[var(--text-tertiary)] hover:bg-[var(--bg-raised)] hover:text-[var(--text-primary)]">
          <Pencil size={12} />
        </button>
      </span>
    );
  }
  return (
    <span className="flex items-center gap-1.5" data-speaker-index={index}>
      <input autoFocus aria-label={`New name for ${name}`} value={text} disabled={saving} onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') void save();
          if (e.key === 'Escape') setEditing(false);
        }}
        className="glass-input w-40 rounded-md px-2 py-0.5 text-sm" />
      <button type="button" disabled={saving || text.trim() === ''} onClick={() => void save()}
        className="rounded-md bg-[var(--accent)] px-2 py-0.5 text-sm text-white disabled:opacity-50">
        {saving ? 'Saving…' : 'Save'}
      </button>
      <button type="button" onClick={() => setEditing(false)} className="px-1 text-sm text-[var(--text-secondary)]">Cancel</button>
    </span>
  );
}

export function StoredTranscript({ sessionId }: { sessionId: string }) {
  const [rows, setRows] = useState<TranscriptSegment[] | null>(null);
  const loadFailure = useActionFailure();
  const renameFailure = useActionFailure();
  const { attempt: attemptLoad } = loadFailure;

  const load = useCallback(
    (isCurrent: () => boolean = () => true) =>
      attemptLoad('Failed to load the transcript:', async () => {
        const answer = await invoke('get_session_transcript', { sessionId });
        if (isCurrent()) setRows(sortRows(Array.isArray(answer) ? answer : []));
      }),
    [attemptLoad, sessionId],
  );

  useEffect(() => {
    let current = true;
    setRows(null);
    void load(() => current);
    const offs = kChangedEvents.map((event) =>
      listen(event, (payload) => {
        const of = (payload as { session_id?: unknown } | null)?.session_id;
        if (typeof of === 'string' && of !== sessionId) return;
        void load(() => current);
      }),
    );
    return () => {
      current = false;
      offs.forEach((off) => off());
    };
  }, [load, sessionId]);

  const rename = async (index: number, displayName: string) => {
    const ok = await renameFailure.attempt('Failed to rename speaker:', () =>
      invoke('rename_speaker', { sessionId, speakerIndex: index, displayName }));
    if (ok) await load();
    return ok;
  };

  if (rows === null) {
    return loadFailure.text ? <FailureNote text={loadFailure.text} /> : <p className="text-sm text-[var(--text-secondary)]">Loading transcript…</p>;
  }
  if (rows.length === 0) return <p className="text-sm text-[var(--text-secondary)]">This meeting has no transcript.</p>;
  // The meeting has ended: a row still without a speaker will not get one from the live side.
  const speakers = knownSpeakers(rows).filter((s) => s.index >= 0);
  return (
    <section aria-label="Transcript" className="flex flex-col gap-3">
      <div className="flex flex-wrap items-center gap-2">
        <span className="t-caption">Speakers</span>
        {speakers.map((s) => <SpeakerChip key={s.index} name={s.name} index={s.index} onRename={rename} />)}
      </div>
      <FailureNote text={renameFailure.text ?? loadFailure.text} />
      <div className="flex flex-col gap-3 text-sm">
        {speakerBlocks(rows).map((block) => {
          const speaker = shownSpeaker(block, true);
          return (
            <div key={rowKey(block.rows[0])} className="flex gap-2" data-block-speaker={speaker}>
              <span title={speaker}><Avatar name={speaker} index={block.speakerIndex} /></span>
              <div className="min-w-0 flex-1">
                <div className="flex items-baseline gap-2 text-xs">
                  <span className="font-semibold text-[var(--text-primary)]">{speaker}</span>
                  <span className="t-num text-[var(--text-tertiary)]">{timeLabel(block.rows[0].start_time_seconds)}</span>
                </div>
                {paragraphs(block.rows).map((para) => (
                  <p key={rowKey(para[0])} className="leading-relaxed">{para.map((row) => row.text).join(' ')}</p>
                ))}
              </div>
            </div>
          );
        })}
      </div>
    </section>
  );
}
