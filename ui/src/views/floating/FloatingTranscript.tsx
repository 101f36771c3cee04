// Root of the floating transcript window: the live transcript of the meeting being recorded, in
// speaker blocks with topic dividers and live cards between them, the provisional line, speaker
// naming and ground-truth labels from a text selection. It learns everything by polling the core
// and shares nothing with the main window. Everything held belongs to one session: a new session
// remounts the transcript, which resets it.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type UIEvent } from 'react';
import { RichText } from '../../components/RichText';
import { DRAG_REGION, startWindowDrag } from '../../components/windowDrag';
import { useOpenSession } from '../../hooks/useOpenSession';
import { usePolling } from '../../hooks/usePolling';
import { invoke, listen } from '../../ipc';
import type { GroundTruthLabel, LiveCard, SessionTopic, TranscriptSegment } from '../../ipc-types';
import { provisionalFrom, type ProvisionalLine } from '../../transcript/provisional';
import { rowKey, rowMarks, sortRows } from '../../transcript/rows';
import {
  avatarColour,
  blockDividers,
  cardsAfterBlocks,
  dominantSpeaker,
  initials,
  knownSpeakers,
  paragraphs,
  provisionalCovered,
  renameRows,
  restoreNames,
  shownSpeaker,
  speakerBlocks,
  timeLabel,
  type SpeakerBlock,
  UNKNOWN_SPEAKER,
} from './floatingModel';
import { HighlightToolbar, type ToolbarRect } from './HighlightToolbar';
import { isNamedSpeaker, mapSelection, type SelectionMapping } from './transcriptRules';
import { logFailed } from '../../logFailed';
import { failureText } from '../../hooks/useActionFailure';

export const ROW_POLL_MS = 1000;
export const CARD_POLL_MS = 2000;
export const TOPIC_POLL_MS = 5000;
export const LABEL_POLL_MS = 2000;
// A cleared selection hides the toolbar only if it is still empty a moment later: a click that
// starts a new selection passes through an empty one.
const kHideEmptySelectionMs = 200;
// Within this distance of the bottom the transcript keeps following new rows.
const kFollowSlackPx = 30;

const kCardColour: Record<string, string> = {
  suggest: 'var(--accent-text)',
  anticipate: 'var(--info-text)',
  alert: 'var(--warning-text)',
  contradiction: 'var(--danger-text)',
  commitment: 'var(--purple-text)',
};

export function FloatingTranscript() {
  const session = useOpenSession(true);
  const [opacity, setOpacity] = useState(80);
  return (
    <div
      data-window-root="FloatingTranscript"
      data-testid="floating-panel"
      className="m-2 flex h-[calc(100vh-16px)] select-text flex-col overflow-hidden rounded-[var(--radius-xl)] text-[#e5e7eb]"
      style={{ background: `rgba(3, 7, 18, ${opacity / 100})` }}
    >
      <header {...DRAG_REGION} onMouseDown={startWindowDrag} className="flex cursor-move items-center gap-2 px-3 py-1.5 text-xs">
        <span className="font-semibold">Transcript</span>
        <input
          type="range"
          min={30}
          max={100}
          value={opacity}
          title={`Opacity: ${opacity}%`}
          aria-label="Opacity"
          onChange={(e) => setOpacity(Number(e.target.value))}
          className="ml-auto h-1 w-20 cursor-pointer accent-[var(--accent,#7be3a8)]"
        />
        <button
          type="button"
          aria-label="Close"
          onClick={() => void invoke('close_floating_pane').catch(logFailed('close_floating_pane'))}
          className="flex h-5 w-5 items-center justify-center rounded-full border-0 bg-transparent leading-none text-[#9ca3af] hover:bg-white/10 hover:text-white"
        >
          x
        </button>
      </header>
      {session ? (
        <SessionTranscript key={session.id} sessionId={session.id} ended={session.ended_at != null} />
      ) : (
        <div className="flex flex-1 items-center justify-center text-sm text-[#9ca3af]">No active session</div>
      )}
    </div>
  );
}

interface Selected extends SelectionMapping {
  rect: ToolbarRect;
}

function useSessionList<T>(command: 'get_active_cards' | 'get_session_topics' | 'list_ground_truth_labels', sessionId: string, periodMs: number) {
  const [items, setItems] = useState<T[]>([]);
  usePolling(async () => {
    const answer = await invoke(command, { sessionId });
    if (Array.isArray(answer)) setItems(answer as T[]);
  }, periodMs);
  return [items, setItems] as const;
}

function SessionTranscript({ sessionId, ended }: { sessionId: string; ended: boolean }) {
  const [rows, setRows] = useState<TranscriptSegment[]>([]);
  // The rows as last set: renames and polls both start from here, between renders too.
  const rowsRef = useRef<TranscriptSegment[]>([]);
  const cursors = useRef({ seq: 0, rowId: 0 });
  const [provisional, setProvisional] = useState<ProvisionalLine | null>(null);
  const [cards] = useSessionList<LiveCard>('get_active_cards', sessionId, CARD_POLL_MS);
  const [topics] = useSessionList<SessionTopic>('get_session_topics', sessionId, TOPIC_POLL_MS);
  const [labels, setLabels] = useSessionList<GroundTruthLabel>('list_ground_truth_labels', sessionId, LABEL_POLL_MS);
  const [selection, setSelection] = useState<Selected | null>(null);
  const [naming, setNaming] = useState(false);
  // The speaker the editor names when it was opened from a block's avatar; otherwise the current one.
  const [namingFor, setNamingFor] = useState<{ index: number; name: string } | null>(null);
  const [nameInput, setNameInput] = useState('');
  const [labelsOpen, setLabelsOpen] = useState(false);
  // Why the last rename or label change the user made was refused, until their next one.
  const [failure, setFailure] = useState<string | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const hideTimer = useRef<number | undefined>(undefined);

  const commitRows = (next: TranscriptSegment[]) => {
    rowsRef.current = next;
    setRows(next);
  };

  usePolling(async () => {
    const fresh = await invoke('get_transcript_segments', {
      sessionId,
      afterSequence: cursors.current.seq,
      afterRowId: cursors.current.rowId,
    });
    if (!Array.isArray(fresh) || fresh.length === 0) return;
    const marks = rowMarks(fresh);
    cursors.current = { seq: Math.max(cursors.current.seq, marks.seq), rowId: Math.max(cursors.current.rowId, marks.rowId) };
    const t0 = performance.now();
    const sorted = sortRows([...rowsRef.current, ...fresh]);
    console.debug(`[lag-probe] floating sort ${sorted.length} rows: ${(performance.now() - t0).toFixed(2)} ms`);
    commitRows(sorted);
  }, ROW_POLL_MS);

  // The core relabels and corrects rows after they were held, the final re-pass above all: then
  // the held rows are read again whole, or the window would keep the live "(pending)" speakers
  // and no speaker of the meeting could be named here.
  useEffect(() => {
    let stale = false;
    const reload = (payload: unknown) => {
      const of = (payload as { session_id?: unknown } | null)?.session_id;
      if (typeof of === 'string' && of !== sessionId) return;
      invoke('get_transcript_segments', { sessionId, afterSequence: 0, afterRowId: 0 })
        .then((all) => {
          if (stale || !Array.isArray(all)) return;
          const marks = rowMarks(all);
          cursors.current = { seq: Math.max(cursors.current.seq, marks.seq), rowId: Math.max(cursors.current.rowId, marks.rowId) };
          commitRows(sortRows(all));
        })
        .catch(logFailed('get_transcript_segments'));
    };
    const offs = ['transcript:relabeled', 'transcript:corrected'].map((event) => listen(event, reload));
    return () => {
      stale = true;
      offs.forEach((off) => off());
    };
  }, [sessionId]);

  // While the final pass works on the ended meeting its rows are still waiting for their speakers;
  // once it has labelled them, or given up, a row left without one has an unknown speaker.
  const [finalPassRunning, setFinalPassRunning] = useState(false);
  useEffect(() => {
    const mine = (payload: unknown) => (payload as { session_id?: unknown } | null)?.session_id === sessionId;
    const offs = [
      listen('transcript:full_decode_progress', (p) => mine(p) && setFinalPassRunning(true)),
      listen('transcript:relabeled', (p) => mine(p) && (p as { tier?: unknown }).tier === 'final' && setFinalPassRunning(false)),
      listen('transcript:diarization_incomplete', (p) => mine(p) && setFinalPassRunning(false)),
    ];
    return () => offs.forEach((off) => off());
  }, [sessionId]);

  useEffect(
    () =>
      listen('transcript:provisional', (payload) => {
        const line = provisionalFrom(payload);
        if (line && line.session_id === sessionId) setProvisional(line);
      }),
    [sessionId],
  );
  useEffect(() => () => window.clearTimeout(hideTimer.current), []);

  const view = useMemo(() => {
    const t0 = performance.now();
    const blocks = speakerBlocks(rows);
    const dividers = blockDividers(blocks, topics);
    const cardsAfter = cardsAfterBlocks(blocks, cards);
    console.debug(`[lag-probe] floating sort+group ${rows.length} rows: ${(performance.now() - t0).toFixed(2)} ms`);
    return { blocks, dividers, cardsAfter };
  }, [rows, topics, cards]);
  const speakers = useMemo(() => knownSpeakers(rows), [rows]);
  const currentIndex = rows.length > 0 ? (rows[rows.length - 1].speaker_index ?? null) : null;

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [rows]);

  // Local names change at once; a rename the core refuses puts the old names back, since held
  // rows are never refreshed from the core and would keep a name it never stored.
  const rename = (index: number, name: string) => {
    const { rows: renamed, previous } = renameRows(rowsRef.current, index, name);
    commitRows(renamed);
    setFailure(null);
    invoke('rename_speaker', { sessionId, speakerIndex: index, displayName: name }).catch((err) => {
      console.error('Failed to rename speaker:', err);
      setFailure(failureText(err));
      commitRows(restoreNames(rowsRef.current, previous));
    });
  };

  const closeEditor = () => {
    setNaming(false);
    setNamingFor(null);
    setNameInput('');
  };

  const nameCurrent = (raw: string) => {
    if (currentIndex === null || currentIndex < 0) return;
    const name = raw.trim();
    if (name === '') return;
    rename(currentIndex, name);
    closeEditor();
  };

  // The editor's name: for the speaker whose avatar opened it, else for the current speaker.
  const nameFromEditor = (raw: string) => {
    if (namingFor === null) return nameCurrent(raw);
    const name = raw.trim();
    if (name === '') return;
    rename(namingFor.index, name);
    closeEditor();
  };

  const nameBlockSpeaker = (index: number, name: string) => {
    setNamingFor({ index, name });
    setNameInput('');
    setNaming(true);
  };

  const clearSelection = () => {
    setSelection(null);
    window.getSelection()?.removeAllRanges();
  };

  const onMouseUp = () => {
    const sel = window.getSelection();
    if (!sel || sel.rangeCount === 0 || sel.isCollapsed || sel.toString().trim() === '') {
      window.clearTimeout(hideTimer.current);
      hideTimer.current = window.setTimeout(() => {
        const now = window.getSelection();
        if (!now || now.isCollapsed || now.toString().trim() === '') setSelection(null);
      }, kHideEmptySelectionMs);
      return;
    }
    const range = sel.getRangeAt(0);
    const mapped = mapSelection(range, rowsRef.current);
    if (!mapped) {
      setSelection(null);
      return;
    }
    const box = typeof range.getBoundingClientRect === 'function' ? range.getBoundingClientRect() : null;
    setSelection({ ...mapped, rect: { top: box?.top ?? 0, left: box?.left ?? 0, width: box?.width ?? 0 } });
  };

  const assignSpeaker = (name: string) => {
    if (!selection) return;
    setFailure(null);
    invoke('add_ground_truth_label', { sessionId, tStart: selection.t_start, tEnd: selection.t_end, speakerName: name }).catch((err) => {
      console.error('Failed to write ground truth:', err);
      setFailure(failureText(err));
    });
    const winner = dominantSpeaker(rowsRef.current, selection.t_start, selection.t_end);
    if (winner !== null && winner >= 0) rename(winner, name);
    clearSelection();
  };

  const deleteLabel = (id: number) => {
    invoke('delete_ground_truth_label', { id })
      .then(() => setLabels((held) => held.filter((l) => l.id !== id)))
      .catch((err) => {
        console.error('Failed to delete label:', err);
        setFailure(failureText(err));
      });
  };

  const onScroll = (e: UIEvent<HTMLDivElement>) => {
    const el = e.currentTarget;
    following.current = el.scrollHeight - el.scrollTop - el.clientHeight < kFollowSlackPx;
  };

  const showProvisional = provisional !== null && provisional.text.trim() !== '' && !provisionalCovered(provisional, rows);
  const sortedLabels = [...labels].sort((a, b) => a.t_start - b.t_start);

  return (
    <>
      <div ref={scroller} onScroll={onScroll} onMouseUp={onMouseUp} data-testid="transcript" className="flex-1 overflow-y-auto px-3 py-2 text-sm">
        {rows.length === 0 && <div className="py-6 text-center text-[#9ca3af]">Waiting for speech...</div>}
        {view.blocks.map((block, i) => (
          <div key={rowKey(block.rows[0])} className="provisional-finalize-in">
            {view.dividers[i] && <TopicDivider name={view.dividers[i]!.topic_name ?? ''} start={view.dividers[i]!.start_time ?? 0} />}
            <Block block={block} settled={ended && !finalPassRunning} onName={nameBlockSpeaker} />
            {view.cardsAfter[i].map((card) => (
              <div
                key={card.id}
                data-card-id={card.id}
                className="my-1 ml-9 rounded bg-white/5 px-2 py-1"
                style={{ borderLeft: `2px solid ${kCardColour[card.type] ?? kCardColour.suggest}` }}
              >
                <RichText text={card.headline} compact size="xs" />
              </div>
            ))}
          </div>
        ))}
        {showProvisional && (
          <div data-testid="provisional" className="provisional-pulse ml-9 mt-1 italic text-[#9ca3af]">
            <span className="mr-2 text-[10px] uppercase">{provisional.speaker}</span>
            {provisional.text}
          </div>
        )}
      </div>
      {((currentIndex !== null && currentIndex >= 0) || namingFor !== null) && (
        <div data-testid="speaker-bar" className="flex items-center gap-1 overflow-x-auto whitespace-nowrap border-t border-white/10 px-3 py-1.5 text-xs">
          {speakers
            .filter((s) => s.index > 0 && s.name.trim() !== '')
            .map((s) => (
              <button
                key={s.index}
                type="button"
                title={`${s.name} — click to set the current speaker to ${s.name}`}
                onClick={() => nameCurrent(s.name)}
                className={`max-w-[120px] truncate rounded-full px-2 py-0.5 ${
                  s.index === currentIndex ? 'bg-[var(--accent-muted)] text-[var(--accent-text)]' : 'bg-white/10'
                }`}
              >
                {s.name}
              </button>
            ))}
          {naming ? (
            <>
              {namingFor !== null && <span className="shrink-0 text-[#9ca3af]">{namingFor.name}:</span>}
              <input
                autoFocus
                value={nameInput}
                placeholder="Speaker name..."
                list="known-speakers-list"
                onChange={(e) => setNameInput(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') nameFromEditor(nameInput);
                  if (e.key === 'Escape') closeEditor();
                }}
                className="min-w-0 flex-1 rounded border border-white/20 bg-transparent px-2 py-0.5"
              />
              <datalist id="known-speakers-list">
                {speakers
                  .filter((s) => s.name.trim() !== '')
                  .map((s) => (
                    <option key={s.index} value={s.name} />
                  ))}
              </datalist>
              <button type="button" disabled={nameInput.trim() === ''} onClick={() => nameFromEditor(nameInput)} className="rounded bg-[var(--accent)] px-2 text-white disabled:opacity-40">
                Set
              </button>
              <button type="button" aria-label="Close name editor" onClick={closeEditor} className="px-1">
                ×
              </button>
            </>
          ) : (
            <>
              <button type="button" onClick={() => setNaming(true)} className="rounded-full border border-dashed border-white/30 px-2 py-0.5">
                + Name
              </button>
              {labels.length > 0 && (
                <button
                  type="button"
                  title="Corrections you made this session. Click to review them."
                  onClick={() => setLabelsOpen((open) => !open)}
                  className="ml-auto rounded-full bg-white/10 px-2 py-0.5"
                >
                  {labels.length} {labels.length === 1 ? 'label' : 'labels'}
                </button>
              )}
            </>
          )}
        </div>
      )}
      {failure && (
        <p role="alert" className="border-t border-white/10 px-3 py-1 text-xs text-[#fca5a5]">
          {failure}
        </p>
      )}
      {labelsOpen && labels.length > 0 && (
        <div data-testid="labels-panel" className="max-h-[120px] overflow-y-auto border-t border-white/10 text-xs">
          <div className="sticky top-0 flex items-center bg-[rgb(3,7,18)] px-3 py-1">
            <span className="font-semibold">Your corrections</span>
            <button type="button" aria-label="Close corrections" onClick={() => setLabelsOpen(false)} className="ml-auto px-1">
              ×
            </button>
          </div>
          {sortedLabels.map((l) => (
            <div key={l.id} className="group flex items-center gap-2 px-3 py-0.5">
              <span className="font-mono">
                {l.t_start.toFixed(1)}→{l.t_end.toFixed(1)}s
              </span>
              <span>{l.speaker_name}</span>
              <button type="button" title="Delete this label" onClick={() => deleteLabel(l.id)} className="ml-auto opacity-0 group-hover:opacity-100">
                ×
              </button>
            </div>
          ))}
        </div>
      )}
      {selection && (
        <HighlightToolbar
          rect={selection.rect}
          knownSpeakers={speakers}
          onHighlight={clearSelection}
          onAssignSpeaker={(name) => assignSpeaker(name)}
          onDismiss={() => setSelection(null)}
        />
      )}
    </>
  );
}

function TopicDivider({ name, start }: { name: string; start: number }) {
  return (
    <div role="separator" data-topic-divider className="my-2">
      <div className="h-px bg-[var(--accent)] opacity-60" />
      <div className="flex items-baseline gap-2 py-0.5 text-[10px] uppercase tracking-wide text-[var(--accent-text)]">
        <span>{name}</span>
        <span className="font-mono opacity-70">{timeLabel(start)}</span>
      </div>
      <div className="h-px bg-white/10" />
    </div>
  );
}

// `settled`: the meeting has ended and no final pass is still labelling its rows. A click on the
// avatar of a known speaker opens the name editor for that speaker.
function Block({ block, settled, onName }: { block: SpeakerBlock; settled: boolean; onName: (index: number, name: string) => void }) {
  const speaker = shownSpeaker(block, settled);
  const unknown = speaker === UNKNOWN_SPEAKER;
  const named = !unknown && isNamedSpeaker(speaker);
  const nameable = !unknown && block.speakerIndex !== null && block.speakerIndex >= 0;
  const label = named || unknown ? `Speaker: ${speaker}` : `Speaker: ${speaker} (pending name)`;
  const tooltip = named || unknown ? speaker : `${speaker} (pending name) — click to name this speaker`;
  const avatar = (
    <div
      role="img"
      aria-label={label}
      title={tooltip}
      className="flex h-7 w-7 shrink-0 items-center justify-center rounded-full text-[11px] font-semibold text-white"
      style={{
        background: avatarColour(block.speakerIndex),
        ...(named ? {} : { opacity: 0.6, border: '1px dashed #fff' }),
      }}
    >
      {initials(speaker)}
    </div>
  );
  return (
    <div className="my-2 flex gap-2" data-block-speaker={speaker}>
      {nameable ? (
        <button type="button" aria-label={`Name ${speaker}`} onClick={() => onName(block.speakerIndex!, speaker)} className="h-7 shrink-0 rounded-full">
          {avatar}
        </button>
      ) : (
        avatar
      )}
      <div className="min-w-0 flex-1">
        {unknown && <div className="text-[10px] text-[#9ca3af]">{speaker}</div>}
        {paragraphs(block.rows).map((para) => {
          const at = timeLabel(para[0].start_time_seconds);
          return (
            <p key={rowKey(para[0])} data-paragraph className="mb-1 leading-relaxed">
              {para.map((row) => (
                <span key={rowKey(row)}>
                  <span data-segment-seq={row.sequence_number} className={row.is_final === false ? 'italic text-[var(--text-tertiary)]' : undefined}>
                    {row.text}
                  </span>{' '}
                </span>
              ))}
              <span title={`Starts at ${at}`} className="text-[10px] opacity-30 hover:opacity-100">
                {at}
              </span>
            </p>
          );
        })}
      </div>
    </div>
  );
}
