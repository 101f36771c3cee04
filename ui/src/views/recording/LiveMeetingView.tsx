// The "recording" view: the meeting being recorded, paused or just ended. A header with the
// controls, three columns (notes, brief, chat; in a narrow window the notes and the brief share
// the first as tabs), the gliding captions over the bottom of the columns while the meeting is
// active, and the status bar. It runs the meeting's paced model
// work for as long as it is shown.
import { useState } from 'react';
import { PresenceFigure } from '../../components/PresenceFigure';
import { SketchRule } from '../../components/SketchPieces';
import { StatusBar } from '../../components/StatusBar';
import type { ConnectionStatus } from '../../hooks/useConnectionStatus';
import { useMediaQuery } from '../../hooks/useMediaQuery';
import { isActive, useMeetingWork } from '../../hooks/useMeetingWork';
import { useSessionTitle } from '../../hooks/useSessionTitle';
import { useTranscriptHealth } from '../../hooks/useTranscriptHealth';
import { useSpeechModelFolder } from '../../hooks/useSpeechModelFolder';
import { NO_SPEECH_MODEL_ERROR, speechModelHelp } from '../../text';
import type { AudioDevice, MeetingNote, ModelInfo, RecordingState, TranscriptSegment } from '../../ipc-types';
import type { ProvisionalLine } from '../../transcript/provisional';
import { LiveCaptions } from './LiveCaptions';
import { MeetingBriefPanel } from './MeetingBriefPanel';
import { MeetingChatPanel } from './MeetingChatPanel';
import { MeetingNotesPanel } from './MeetingNotesPanel';
import { WorkspaceSyncBlock } from '../meetings/WorkspaceSyncBlock';
import { RecordingHeaderBar } from './RecordingHeaderBar';
import { TranscriptHealthNotice } from './TranscriptHealthNotice';

export interface LiveMeetingViewProps {
  recordingState: RecordingState;
  elapsedSeconds: number;
  sessionId: string | null;
  segments: TranscriptSegment[];
  provisional: ProvisionalLine | null;
  error: string | null;
  audioSaved?: boolean;
  prepId?: string;
  devices: AudioDevice[];
  selectedDeviceId: string | undefined;
  onSelectDevice: (id: string) => void;
  models: ModelInfo[];
  activeModel: string | null;
  // Rejects with the core's reason when the model could not be switched; the header shows it.
  onSwitchModel: (name: string) => void | Promise<unknown>;
  micMuted: boolean;
  onToggleMicMute: () => void;
  onStart: () => void;
  onStop: () => void;
  onPause: () => void;
  onResume: () => void;
  notes: MeetingNote[];
  priorNotes: MeetingNote[];
  // Each rejects with the core's reason when it failed; the notes panel shows it.
  onAddNote: (text: string, seconds: number | null, tags?: string) => void | Promise<unknown>;
  onDeleteNote: (noteId: string) => void | Promise<unknown>;
  sidePanelOpen: boolean;
  onToggleSidePanel: () => void;
  connectionStatus: ConnectionStatus;
}

// Room kept under the columns for the captions while the meeting is active.
const kCaptionRoomPx = 82;
// The three columns need 800 px beside the 48 px rail.
const kTwoColumnQuery = '(max-width: 847px)';

export function LiveMeetingView(props: LiveMeetingViewProps) {
  const { recordingState, sessionId, segments, provisional } = props;
  const work = useMeetingWork({ sessionId, recordingState, segments, provisional });
  const title = useSessionTitle(sessionId);
  const active = isActive(recordingState);
  const health = useTranscriptHealth(sessionId);
  const prepId = props.prepId ?? null;
  const noSpeechModel = props.error === NO_SPEECH_MODEL_ERROR;
  const speechModelFolder = useSpeechModelFolder(noSpeechModel);
  // Under the three columns' least width the brief shares the first column with the notes, as a
  // tab: sideways scrolling hid the Qel column.
  const twoColumns = useMediaQuery(kTwoColumnQuery);
  const [firstTab, setFirstTab] = useState<'notes' | 'brief'>('notes');
  const notesPanel = (
    <MeetingNotesPanel
      sessionId={sessionId}
      notes={props.notes}
      priorNotes={props.priorNotes}
      onAddNote={(text, seconds) => props.onAddNote(text, seconds)}
      onDeleteNote={props.onDeleteNote}
      elapsedSeconds={props.elapsedSeconds}
      meetingDocument={work.meetingDocument}
      isRecording={active}
      syncCard={sessionId !== null ? <WorkspaceSyncBlock sessionId={sessionId} /> : undefined}
    />
  );
  const briefPanel =
    sessionId !== null || prepId !== null ? (
      <MeetingBriefPanel sessionId={sessionId} prepId={prepId} />
    ) : (
      <div className="flex h-full flex-col items-center justify-center gap-3 px-6 text-center">
        <PresenceFigure state="nudge" size="large" />
        <p className="t-h2">No brief yet.</p>
        <p className="text-sm text-[var(--text-secondary)]">
          Plan a meeting in advance and Qel will surface what's on the table, who's in the room, and what to watch for.
        </p>
      </div>
    );
  return (
    <div className={'flex h-full min-w-0 flex-1 flex-col' + (active ? ' recording-ambient' : '')}>
      <RecordingHeaderBar
        recordingState={recordingState}
        elapsedSeconds={props.elapsedSeconds}
        title={title}
        error={props.error}
        errorHelp={noSpeechModel ? speechModelHelp(speechModelFolder) : null}
        audioSaved={props.audioSaved}
        models={props.models}
        activeModel={props.activeModel}
        onSwitchModel={props.onSwitchModel}
        micMuted={props.micMuted}
        onToggleMicMute={props.onToggleMicMute}
        devices={props.devices}
        selectedDeviceId={props.selectedDeviceId}
        onSelectDevice={props.onSelectDevice}
        onStart={props.onStart}
        onStop={props.onStop}
        onPause={props.onPause}
        onResume={props.onResume}
      />
      <SketchRule width={1200} height={6} amp={1} seed={17} strokeWidth={1.1} stroke="var(--border-default)" className="w-full" />
      <TranscriptHealthNotice text={active ? health.lag : health.final} />
      <div className="relative min-h-0 flex-1">
        <div
          className="grid h-full overflow-x-auto"
          style={{
            // The chat column gives up to 60 px so the three fit the window's own default width
            // (900 px); narrower windows show two.
            gridTemplateColumns: twoColumns
              ? 'minmax(0, 1fr) minmax(240px, 320px)'
              : 'minmax(260px, 1.15fr) minmax(240px, 0.95fr) minmax(300px, 360px)',
            paddingBottom: active ? kCaptionRoomPx : 0,
          }}
        >
          {twoColumns ? (
            <div className="flex min-h-0 min-w-0 flex-col border-r border-[var(--border-default)]">
              <div role="tablist" aria-label="Notes or brief" className="flex gap-3 px-4 pt-2 text-sm">
                {(['notes', 'brief'] as const).map((tab) => (
                  <button key={tab} type="button" role="tab" aria-selected={firstTab === tab} onClick={() => setFirstTab(tab)}
                    className={'pb-0.5 ' + (firstTab === tab ? 'border-b-2 border-[var(--accent)]' : 'text-[var(--text-secondary)]')}>
                    {tab === 'notes' ? 'Notes' : 'Brief'}
                  </button>
                ))}
              </div>
              <div className="min-h-0 flex-1">{firstTab === 'notes' ? notesPanel : briefPanel}</div>
            </div>
          ) : (
            <>
              {notesPanel}
              <div className="min-h-0 border-x border-[var(--border-default)]">{briefPanel}</div>
            </>
          )}
          {sessionId !== null ? (
            <MeetingChatPanel sessionId={sessionId} isLive={active} />
          ) : (
            <div className="flex items-center justify-center text-sm text-[var(--text-tertiary)]">Start a recording to begin</div>
          )}
        </div>
        {active && <LiveCaptions rows={segments} provisional={provisional?.text ?? ''} />}
      </div>
      {work.correcting && active && (
        <div className="flex items-center gap-2 border-t border-[var(--border-default)] px-6 py-1.5 text-xs text-[var(--text-secondary)]">
          <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-[var(--accent)]" />
          Improving transcript accuracy...
        </div>
      )}
      <StatusBar
        connectionStatus={props.connectionStatus}
        elapsedSeconds={props.elapsedSeconds}
        recordingState={recordingState}
        sidePanelOpen={props.sidePanelOpen}
        onToggleSidePanel={props.onToggleSidePanel}
      />
    </div>
  );
}
