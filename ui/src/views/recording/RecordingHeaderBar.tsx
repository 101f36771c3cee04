// The live meeting view's header: state dot and caption, the timer, the microphone, the speech
// quality and the recording buttons, and below them a warning while the meeting's audio is not
// being saved and the controller's error.
import { invoke } from '../../ipc';
import type { AudioDevice, ModelInfo, RecordingState } from '../../ipc-types';
import { MicControl } from './MicControl';
import { logFailed } from '../../logFailed';
import { FailureNote } from '../../components/FailureNote';
import { useActionFailure } from '../../hooks/useActionFailure';

export interface RecordingHeaderBarProps {
  recordingState: RecordingState;
  elapsedSeconds: number;
  title: string;
  error: string | null;
  // What the user can do about the error, drawn under it.
  errorHelp?: string | null;
  // False while the core cannot write the recording's audio (a full disk); absent counts as saved.
  audioSaved?: boolean;
  models: ModelInfo[];
  activeModel: string | null;
  onSwitchModel: (name: string) => void | Promise<unknown>;
  micMuted: boolean;
  onToggleMicMute: () => void;
  devices: AudioDevice[];
  selectedDeviceId: string | undefined;
  onSelectDevice: (id: string) => void;
  onStart: () => void;
  onStop: () => void;
  onPause: () => void;
  onResume: () => void;
}

export function clock(seconds: number): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(seconds / 3600))}:${two(Math.floor((seconds % 3600) / 60))}:${two(seconds % 60)}`;
}

// "distil" is tested first: distilled models carry "large" in their names too.
export function qualityLabel(name: string): string {
  const lower = name.toLowerCase();
  if (lower.includes('distil')) return 'Fast high accuracy';
  if (lower.includes('large')) return 'Most accurate';
  return name;
}

// The title says which meeting is live, and only while one is: an ended meeting keeps its
// title (a prep's, say) but is not live any more.
export function headerCaption(state: RecordingState, title: string): string {
  if (state === 'idle') return '● STANDBY';
  if (title !== '') return `● LIVE · ${title}`;
  return state === 'recording' ? '● LIVE · recording' : '● PAUSED';
}

export function RecordingHeaderBar(props: RecordingHeaderBarProps) {
  const { recordingState: state } = props;
  const switchFailure = useActionFailure();
  const idle = state === 'idle';
  const recording = state === 'recording';
  return (
    <header aria-label="Meeting controls" className="px-6 py-3">
      <div className="flex flex-wrap items-center gap-3">
        <span
          aria-hidden
          className={'h-2.5 w-2.5 rounded-full ' + (recording ? 'recording-dot bg-[var(--danger)]' : 'bg-[var(--text-muted)]')}
        />
        <div className="flex flex-col">
          <span className="t-caption" style={{ color: recording ? 'var(--danger)' : 'var(--text-tertiary)' }}>
            {headerCaption(state, props.title)}
          </span>
          {!idle && <span className="t-num text-[20px]" aria-label="Elapsed time">{clock(props.elapsedSeconds)}</span>}
        </div>
        <div className="ml-auto flex flex-wrap items-center gap-2">
          <MicControl
            muted={props.micMuted}
            onToggleMute={props.onToggleMicMute}
            devices={props.devices}
            selectedDeviceId={props.selectedDeviceId}
            onSelectDevice={props.onSelectDevice}
          />
          {props.models.length > 0 && (
            <select
              title="Choose how accurate the transcription is. Higher accuracy uses more battery."
              aria-label="Transcription quality"
              value={props.activeModel ?? ''}
              onChange={(e) => void switchFailure.attempt('[model] switch refused:', async () => props.onSwitchModel(e.target.value))}
              className="glass-input rounded-full px-2 py-1 text-sm"
            >
              {props.models.map((m) => (
                <option key={m.name} value={m.name}>
                  {qualityLabel(m.name)}
                </option>
              ))}
            </select>
          )}
          {idle ? (
            <button type="button" onClick={props.onStart} className="rounded-full bg-[var(--accent)] px-4 py-1.5 text-sm text-white">
              Start Listening
            </button>
          ) : (
            <>
              <button
                type="button"
                title="Focus mode — minimal HUD overlay"
                onClick={() => void invoke('enter_focused_mode').catch(logFailed('enter_focused_mode'))}
                className="glass-button rounded-full px-3 py-1 text-sm"
              >
                Focus
              </button>
              {state === 'paused' ? (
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
      </div>
      {!idle && props.audioSaved === false && (
        <div role="alert" className="mt-2 rounded-md border border-[var(--warning)] bg-[var(--warning-muted)] px-3 py-2 text-sm text-[var(--warning-text)]">
          Audio is not being saved: the disk may be full. Free some space to keep this meeting's audio.
        </div>
      )}
      <FailureNote text={switchFailure.text} className="mt-2" />
      {props.error && (
        <div role="alert" className="mt-2 rounded-md border border-[var(--danger)] bg-[var(--danger-muted)] px-3 py-2 text-sm text-[var(--danger-text)]">
          {props.error}
          {props.errorHelp && <span className="mt-1 block text-[var(--text-primary)]"> {props.errorHelp}</span>}
        </div>
      )}
    </header>
  );
}
