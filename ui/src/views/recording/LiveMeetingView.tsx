// The "recording" view: the meeting being recorded, paused or just ended. For now it shows the
// controls, the controller's error, the transcript rows and the provisional line; it runs the
// meeting's paced model work for as long as it is shown.
import { useMeetingWork } from '../../hooks/useMeetingWork';
import type { MeetingNote, ModelInfo, RecordingState, TranscriptSegment } from '../../ipc-types';
import type { ProvisionalLine } from '../../transcript/provisional';
import { rowKey } from '../../transcript/rows';

export interface LiveMeetingViewProps {
  recordingState: RecordingState;
  elapsedSeconds: number;
  sessionId: string | null;
  segments: TranscriptSegment[];
  provisional: ProvisionalLine | null;
  error: string | null;
  prepId?: string;
  models: ModelInfo[];
  activeModel: string | null;
  onSwitchModel: (name: string) => void;
  micMuted: boolean;
  onToggleMicMute: () => void;
  onStart: () => void;
  onStop: () => void;
  onPause: () => void;
  onResume: () => void;
  notes: MeetingNote[];
  priorNotes: MeetingNote[];
  onAddNote: (text: string, seconds: number | null, tags?: string) => void;
  onDeleteNote: (noteId: string) => void;
  sidePanelOpen: boolean;
  onToggleSidePanel: () => void;
}

function clock(seconds: number): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(seconds / 3600))}:${two(Math.floor((seconds % 3600) / 60))}:${two(seconds % 60)}`;
}

const kCaption: Record<RecordingState, string> = {
  recording: '● LIVE · recording',
  paused: '● PAUSED',
  idle: '● STANDBY',
};

export function LiveMeetingView(props: LiveMeetingViewProps) {
  const { recordingState, sessionId, segments, provisional, error } = props;
  const work = useMeetingWork({ sessionId, recordingState, segments, provisional });
  const idle = recordingState === 'idle';
  return (
    <div className={'flex h-full min-w-0 flex-1 flex-col' + (idle ? '' : ' recording-ambient')}>
      <header className="flex flex-wrap items-center gap-3 border-b border-[var(--border-default)] px-6 py-3">
        <span
          className={'h-2.5 w-2.5 rounded-full ' + (recordingState === 'recording' ? 'recording-dot bg-[var(--danger)]' : 'bg-[var(--text-muted)]')}
        />
        <div className="flex flex-col">
          <span className="t-caption">{kCaption[recordingState]}</span>
          {!idle && <span className="t-num text-[20px]">{clock(props.elapsedSeconds)}</span>}
        </div>
        <div className="ml-auto flex items-center gap-2">
          <button
            type="button"
            aria-pressed={props.micMuted}
            aria-label={props.micMuted ? 'Unmute microphone' : 'Mute microphone'}
            onClick={props.onToggleMicMute}
            className="glass-button rounded-full px-3 py-1 text-sm"
          >
            {props.micMuted ? 'Muted' : 'Mic'}
          </button>
          {idle ? (
            <button type="button" onClick={props.onStart} className="rounded-full bg-[var(--accent)] px-4 py-1.5 text-sm text-white">
              Start Listening
            </button>
          ) : (
            <>
              {recordingState === 'paused' ? (
                <button type="button" onClick={props.onResume} className="glass-button rounded-full px-3 py-1 text-sm">
                  Resume
                </button>
              ) : (
                <button type="button" onClick={props.onPause} className="glass-button rounded-full px-3 py-1 text-sm">
                  Pause
                </button>
              )}
              <button type="button" onClick={props.onStop} className="rounded-full bg-[var(--danger)] px-3 py-1 text-sm text-white">
                End
              </button>
            </>
          )}
        </div>
        {error && (
          <div role="alert" className="w-full rounded-md border border-[var(--danger)] bg-[var(--danger-muted)] px-3 py-2 text-sm text-[var(--danger-text)]">
            {error}
          </div>
        )}
      </header>
      <ol aria-label="Transcript" className="notepad-scroll min-h-0 flex-1 overflow-auto px-6 py-4">
        {segments.map((row) => (
          <li key={rowKey(row)} className="py-1">
            <span className="t-caption mr-2">{row.speaker}</span>
            <span>{row.text}</span>
          </li>
        ))}
        {provisional && (
          <li className="provisional-pulse py-1 text-[var(--text-secondary)]">
            <span className="t-caption mr-2">{provisional.speaker}</span>
            <span>{provisional.text}</span>
          </li>
        )}
      </ol>
      {work.correcting && (
        <div className="flex items-center gap-2 border-t border-[var(--border-default)] px-6 py-1.5 text-xs text-[var(--text-secondary)]">
          <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-[var(--accent)]" />
          Improving transcript accuracy...
        </div>
      )}
    </div>
  );
}
