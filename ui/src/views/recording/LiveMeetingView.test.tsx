import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { RecordingState } from '../../ipc-types';
import { fakeCore } from '../../testing/fakeCore';
import { installMedia, resetPage } from '../../testing/media';
import { LiveMeetingView, type LiveMeetingViewProps } from './LiveMeetingView';
import { qualityLabel } from './RecordingHeaderBar';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

function props(p: Partial<LiveMeetingViewProps> = {}): LiveMeetingViewProps {
  return {
    recordingState: 'idle', elapsedSeconds: 3725, sessionId: null, segments: [], provisional: null, error: null,
    devices: [], selectedDeviceId: '', onSelectDevice: vi.fn(), models: [], activeModel: null, onSwitchModel: vi.fn(),
    micMuted: false, onToggleMicMute: vi.fn(), onStart: vi.fn(), onStop: vi.fn(), onPause: vi.fn(), onResume: vi.fn(),
    notes: [], priorNotes: [], onAddNote: vi.fn(), onDeleteNote: vi.fn(), sidePanelOpen: true, onToggleSidePanel: vi.fn(),
    connectionStatus: 'connected', ...p,
  };
}

const buttons = () => within(screen.getByRole('banner', { name: 'Meeting controls' })).getAllByRole('button').map((b) => b.textContent);

beforeEach(() => {
  fakeCore.reset();
  resetPage();
  installMedia();
  fakeCore.install({ is_llm_ready: () => true, get_prep_chat_for_session: () => [], get_session_topics: () => [] });
});

describe('header by state', () => {
  it.each<{ state: RecordingState; session: string | null; title: string | null; caption: string; timer: boolean; buttons: string[] }>([
    { state: 'idle', session: null, title: null, caption: '● STANDBY', timer: false, buttons: ['Mic', '', 'Start Listening'] },
    { state: 'recording', session: 's1', title: null, caption: '● LIVE · recording', timer: true, buttons: ['Mic', '', 'Focus', 'Pause', 'End'] },
    { state: 'recording', session: 's1', title: 'Roadmap', caption: '● LIVE · Roadmap', timer: true, buttons: ['Mic', '', 'Focus', 'Pause', 'End'] },
    { state: 'paused', session: 's1', title: null, caption: '● PAUSED', timer: true, buttons: ['Mic', '', 'Focus', 'Resume', 'End'] },
    { state: 'idle', session: 's1', title: 'Roadmap', caption: '● STANDBY', timer: false, buttons: ['Mic', '', 'Start Listening'] },
  ])('$state, title $title', async ({ state, session, title, caption, timer, buttons: want }) => {
    fakeCore.install({ get_session_info: () => ({ id: 's1', title, started_at: '', ended_at: null, total_segments: 0 }) });
    render(<LiveMeetingView {...props({ recordingState: state, sessionId: session })} />);
    expect(await screen.findByText(caption)).toBeTruthy();
    expect(screen.queryByText('01:02:05') !== null).toBe(timer);
    expect(buttons()).toEqual(want);
    expect(screen.queryByText('Start a recording to begin') !== null).toBe(session === null);
    expect(screen.queryByRole('log', { name: 'Live captions' })).toBeNull();
  });

  it('ends a meeting started from a prep, title and all, as one started with Meet Now', async () => {
    fakeCore.install({
      get_session_info: () => ({ id: 's1', title: 'Q3 Budget Review', started_at: '', ended_at: null, total_segments: 0 }),
      get_meeting_prep: () => ({ id: 'p1', title: 'Q3 Budget Review' }),
    });
    const { rerender } = render(<LiveMeetingView {...props({ recordingState: 'recording', sessionId: 's1', prepId: 'p1' })} />);
    expect(await screen.findByText('● LIVE · Q3 Budget Review')).toBeTruthy();
    rerender(<LiveMeetingView {...props({ recordingState: 'idle', sessionId: 's1', prepId: 'p1' })} />);
    expect(screen.getByText('● STANDBY')).toBeTruthy();
    expect(screen.queryByText(/● LIVE/)).toBeNull();
    expect(buttons()).toEqual(['Mic', '', 'Start Listening']);
  });

  it('shows the captions and the dot only while active', () => {
    const { container } = render(
      <LiveMeetingView {...props({ recordingState: 'recording', sessionId: 's1', segments: [{ sequence_number: 1, speaker: 'A', text: 'so so so so', start_time_seconds: 0, end_time_seconds: 1 }] })} />,
    );
    expect(screen.getByRole('log', { name: 'Live captions' }).querySelector('[data-caption-strip]')?.textContent).toBe('so so ');
    expect(container.querySelector('.recording-dot')).not.toBeNull();
    expect(container.firstElementChild?.classList.contains('recording-ambient')).toBe(true);
  });

  it('ends with the status bar, whose panel toggle reaches the root', () => {
    const onToggleSidePanel = vi.fn();
    render(<LiveMeetingView {...props({ recordingState: 'recording', sessionId: 's1', onToggleSidePanel })} />);
    const bar = screen.getByRole('contentinfo', { name: 'Status' });
    fireEvent.click(within(bar).getAllByRole('button').at(-1)!);
    expect(onToggleSidePanel).toHaveBeenCalledOnce();
  });

  it('offers the workspace card under the notes once the meeting has ended, not while it records', async () => {
    fakeCore.install({
      get_session_info: () => ({ id: 's1', title: 'Roadmap', started_at: '', ended_at: null, total_segments: 0 }),
      get_meeting_sync_settings: () => ({ corporate: true, auto: false, include_raw: false }),
    });
    const { rerender } = render(<LiveMeetingView {...props({ recordingState: 'recording', sessionId: 's1' })} />);
    await screen.findByText('● LIVE · Roadmap');
    expect(screen.queryByRole('region', { name: 'Share with your team' })).toBeNull();
    rerender(<LiveMeetingView {...props({ recordingState: 'idle', sessionId: 's1' })} />);
    expect(await screen.findByRole('region', { name: 'Share with your team' })).toBeTruthy();
  });

  it('shows the controller error', () => {
    render(<LiveMeetingView {...props({ error: 'Failed to start capture: no input device' })} />);
    expect(screen.getByRole('alert').textContent).toBe('Failed to start capture: no input device');
    expect(fakeCore.calls('ensure_accuracy_model')).toEqual([]);
  });

  it('keeps the core’s sentence for a start without a speech model and says which file goes where', async () => {
    fakeCore.install({ ensure_accuracy_model: () => ({ available: false, downloading: false, models_dir: '/data/models' }) });
    const sentence = 'No approved whisper model available. Install large-v3-turbo or distil-large-v3.5.';
    render(<LiveMeetingView {...props({ error: sentence })} />);
    await waitFor(() =>
      expect(screen.getByRole('alert').textContent).toBe(
        `${sentence} Place ggml-large-v3-turbo.bin (preferred) or ggml-distil-large-v3.5.bin in /data/models. The next start uses it; no restart is needed.`,
      ),
    );
  });

  it('warns while the meeting is held and its audio is not saved, not after it ended', () => {
    const warning = /Audio is not being saved/;
    const { rerender } = render(<LiveMeetingView {...props({ recordingState: 'recording', sessionId: 's1', audioSaved: false })} />);
    expect(screen.getByRole('alert').textContent).toMatch(warning);
    rerender(<LiveMeetingView {...props({ recordingState: 'paused', sessionId: 's1', audioSaved: false })} />);
    expect(screen.getByRole('alert').textContent).toMatch(warning);
    rerender(<LiveMeetingView {...props({ recordingState: 'recording', sessionId: 's1', audioSaved: true })} />);
    expect(screen.queryByRole('alert')).toBeNull();
    rerender(<LiveMeetingView {...props({ recordingState: 'idle', sessionId: 's1', audioSaved: false })} />);
    expect(screen.queryByText(warning)).toBeNull();
  });

  it('labels the speech models by quality and switches by name', () => {
    expect(qualityLabel('distil-large-v3.5')).toBe('Fast high accuracy');
    expect(qualityLabel('large-v3-turbo')).toBe('Most accurate');
    expect(qualityLabel('base.en')).toBe('base.en');
    const p = props({
      models: [
        { name: 'distil-large-v3.5', display_name: '', size_mb: 1, is_downloaded: true },
        { name: 'large-v3-turbo', display_name: '', size_mb: 1, is_downloaded: true },
      ],
      activeModel: 'large-v3-turbo',
    });
    render(<LiveMeetingView {...p} />);
    const select = screen.getByLabelText('Transcription quality') as HTMLSelectElement;
    expect(select.value).toBe('large-v3-turbo');
    fireEvent.change(select, { target: { value: 'distil-large-v3.5' } });
    expect(p.onSwitchModel).toHaveBeenCalledWith('distil-large-v3.5');
  });
});

describe('microphone device list', () => {
  const devices = [
    { id: 'usb', name: 'USB Mic', is_default: false },
    { id: 'built-in', name: 'Built-in', is_default: true },
  ];

  it('names the current device and lists the system default first', () => {
    const p = props({ devices, selectedDeviceId: 'usb' });
    render(<LiveMeetingView {...p} />);
    const chevron = screen.getByRole('button', { name: 'Choose microphone device' });
    expect(chevron.title).toBe('Choose mic — currently: USB Mic');
    fireEvent.click(chevron);
    const list = screen.getByRole('menu', { name: 'Audio input devices' });
    expect(within(list).getAllByRole('menuitemradio').map((e) => [e.textContent, e.getAttribute('aria-checked')])).toEqual([
      ['System default', 'false'],
      ['USB Mic', 'true'],
      ['Built-in (default)', 'false'],
    ]);
    fireEvent.click(within(list).getByText('System default'));
    expect(p.onSelectDevice).toHaveBeenCalledWith('');
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('closes on a press outside and says when there is nothing else', () => {
    render(<LiveMeetingView {...props({ selectedDeviceId: 'gone' })} />);
    const chevron = screen.getByRole('button', { name: 'Choose microphone device' });
    expect(chevron.title).toBe('Choose mic — currently: System default');
    fireEvent.click(chevron);
    expect(screen.getByText('No additional input devices')).toBeTruthy();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
  });
});

describe('brief column', () => {
  it('shows the brief of a prep before any session exists', async () => {
    fakeCore.install({ get_meeting_prep: () => ({ title: 'Renewal call', generated_notes: '# Goals\n- keep the price' }) });
    render(<LiveMeetingView {...props({ prepId: 'p1' })} />);
    expect(await screen.findByText('Renewal call')).toBeTruthy();
    expect(fakeCore.calls('get_meeting_prep_by_session')).toEqual([]);
  });

  it('shows the empty state without a session or prep', async () => {
    render(<LiveMeetingView {...props()} />);
    expect(screen.getByText('No brief yet.')).toBeTruthy();
    await waitFor(() => expect(fakeCore.calls('get_meeting_prep')).toEqual([]));
  });
});
