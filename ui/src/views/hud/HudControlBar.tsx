// Root of the heads-up control bar: a clock of its own, pause, stop, mute and back. Its paused
// and muted flags are its own, not the main window's.
import { useEffect, useState } from 'react';
import { DRAG_REGION, startWindowDrag } from '../../components/windowDrag';
import { invoke } from '../../ipc';
import { clockText } from './hudModel';
import { logFailed } from '../../logFailed';

const kClockTickMs = 1000;

export function HudControlBar() {
  const [seconds, setSeconds] = useState(0);
  const [paused, setPaused] = useState(false);
  const [muted, setMuted] = useState(false);

  useEffect(() => {
    if (paused) return;
    const timer = window.setInterval(() => setSeconds((s) => s + 1), kClockTickMs);
    return () => window.clearInterval(timer);
  }, [paused]);

  const togglePause = () => {
    const next = !paused;
    const command = next ? 'pause_session' : 'resume_session';
    invoke(command, {})
      .then(() => setPaused(next))
      .catch(logFailed(command));
  };
  // The flag flips at once; a refused change puts it back, so the bar never reads "Muted" while
  // the microphone still records.
  const toggleMute = () => {
    const next = !muted;
    setMuted(next);
    invoke('set_mic_muted', { muted: next }).catch(() => setMuted((m) => (m === next ? !next : m)));
  };

  return (
    <div
      data-window-root="HudControlBar"
      {...DRAG_REGION}
      onMouseDown={startWindowDrag}
      className="m-1 flex h-[calc(100vh-8px)] items-center gap-2 whitespace-nowrap rounded-full bg-[rgba(10,12,20,0.82)] px-3 text-xs text-white"
    >
      <span className={`h-2 w-2 rounded-full ${paused ? 'bg-[var(--warning)]' : 'recording-dot bg-[var(--danger)]'}`} />
      <span data-testid="bar-clock" className="font-mono">
        {clockText(seconds)}
      </span>
      <button type="button" onClick={togglePause} className="rounded px-2 py-0.5 hover:bg-white/10">
        {paused ? '▶ Resume' : '⏸ Pause'}
      </button>
      <button type="button" onClick={() => void invoke('stop_session').catch(logFailed('stop_session'))} className="rounded px-2 py-0.5 hover:bg-white/10">
        ■ Stop
      </button>
      <button
        type="button"
        onClick={toggleMute}
        className={`rounded px-2 py-0.5 ${muted ? 'bg-[var(--danger-muted)] text-[var(--danger-text)]' : 'hover:bg-white/10'}`}
      >
        {muted ? '🔇 Muted' : '🎙 Mic'}
      </button>
      <span {...DRAG_REGION} className="h-full flex-1" />
      <button type="button" onClick={() => void invoke('exit_focused_mode').catch(logFailed('exit_focused_mode'))} className="rounded px-2 py-0.5 hover:bg-white/10">
        ↩ Back
      </button>
    </div>
  );
}
