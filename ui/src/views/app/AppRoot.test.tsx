import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ModelInfo } from '../../ipc-types';
import { fakeCore } from '../../testing/fakeCore';
import { installMedia, resetPage } from '../../testing/media';
import { AppRoot } from './AppRoot';
import { chooseActiveModel, DEFAULT_SPEECH_MODEL } from './rootRules';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

// Settings shows only what the root hands it.
vi.mock('../settings/SettingsPage', () => ({
  SettingsPage: (p: import('../settings/SettingsPage').SettingsPageProps) => (
    <section aria-label="Settings">
      <output aria-label="active model">{p.activeModel}</output>
    </section>
  ),
}));

vi.mock('../meetings/MeetingsView', () => ({
  MeetingsView: (p: import('../meetings/MeetingsView').MeetingsViewProps) => (
    <section aria-label="Today">
      {/* The view shows a refused continue itself (MeetingsView.test). */}
      <button onClick={() => void Promise.resolve(p.onContinueMeeting('old')).catch(() => undefined)}>continue old</button>
      <button onClick={() => p.onNewMeeting()}>new meeting</button>
      <button onClick={() => p.onSessionSelect('old', 'Retro')}>select old</button>
      <button onClick={() => p.onSessionSelect('u1', '')}>select without title</button>
    </section>
  ),
}));

const model = (name: string, is_downloaded: boolean): ModelInfo => ({ name, display_name: name, size_mb: 1, is_downloaded });

function signedInLook() {
  localStorage.setItem('qel-onboarding-complete', 'true');
  localStorage.setItem('quorvane.atmosphere', 'forest');
  localStorage.setItem('quorvane.perms.mic', 'granted');
  localStorage.setItem('quorvane.perms.sysaudio', 'skipped');
}

// A signed-in core with nothing recorded; sessions get ids s1, s2, ...
function installCore() {
  let n = 0;
  const core = { recording: false, session: null as string | null, muted: false };
  fakeCore.install({
    get_auth_token: () => 'device-token',
    get_hardware_profile: () => ({ low_spec: false }),
    list_models: () => [model('large-v3-turbo', true), model('distil-large-v3.5', false)],
    get_active_model: () => 'large-v3-turbo',
    initialize_llm: () => null,
    get_active_recording_state: () => ({
      session_id: core.recording ? core.session : null,
      recording_state: core.recording ? 'recording' : 'idle',
      started_at: null,
      elapsed_seconds: 0,
      audio_saved: true,
      mic_muted: core.muted,
    }),
    pause_background_research: () => null,
    resume_background_research: () => null,
    start_session: () => {
      core.recording = true;
      core.session = `s${++n}`;
      return core.session;
    },
    stop_session: () => {
      core.recording = false;
      return null;
    },
    get_session_transcript: () => [],
    get_transcript_segments: () => [],
    get_meeting_notes: () => [],
    get_prior_meeting_notes: () => [],
    get_background_sync_status: () => { throw new Error('Command not implemented yet: get_background_sync_status'); },
    'plugin:window|destroy': () => null,
    'plugin:window|hide': () => null,
    extract_meeting_knowledge_now: () => null,
    generate_insights: () => null,
    embed_session: () => null,
    run_notes_ingest_for_meeting: () => null,
    update_meeting_document: () => ({ updated: false }),
    reprocess_transcript: () => null,
  });
  return core;
}

const region = (name: string) => screen.findByRole('region', { name });
const press = (name: string) => fireEvent.click(screen.getByRole('button', { name }));
const caption = () => screen.findByText(/● (LIVE|PAUSED|STANDBY)/);

async function recordingFromMeetNow() {
  await region('Today');
  await act(async () => press('Meet Now'));
  await screen.findByText('● LIVE · recording');
}

beforeEach(() => {
  fakeCore.reset();
  resetPage();
  installMedia({});
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});
afterEach(() => resetPage());

describe('first view', () => {
  it.each([
    { name: 'no token, guide done', token: null, look: { guide: true, atmosphere: true, perms: true }, view: 'Sign in' },
    { name: 'no token, guide not done', token: null, look: { guide: false, atmosphere: true, perms: true }, view: 'Welcome' },
    { name: 'the token read fails', token: new Error('No local Qel account is active.'), look: { guide: true, atmosphere: true, perms: true }, view: 'Sign in' },
    { name: 'signed in, all done', token: 'tok', look: { guide: true, atmosphere: true, perms: true }, view: 'Today' },
    { name: 'signed in, no atmosphere', token: 'tok', look: { guide: true, atmosphere: false, perms: true }, view: 'Welcome' },
    { name: 'signed in, microphone denied', token: 'tok', look: { guide: true, atmosphere: true, perms: false }, view: 'Welcome' },
    { name: 'signed in, guide not done', token: 'tok', look: { guide: false, atmosphere: true, perms: true }, view: 'Welcome' },
  ])('$name → $view', async ({ token, look, view }) => {
    installCore();
    fakeCore.install({
      get_auth_token: () => {
        if (token instanceof Error) throw token;
        return token;
      },
    });
    if (look.guide) localStorage.setItem('qel-onboarding-complete', 'true');
    if (look.atmosphere) localStorage.setItem('quorvane.atmosphere', 'ocean');
    localStorage.setItem('quorvane.perms.mic', look.perms ? 'granted' : 'denied');
    localStorage.setItem('quorvane.perms.sysaudio', 'granted');
    render(<AppRoot />);
    await waitFor(() => expect(fakeCore.calls('get_auth_token')).toHaveLength(1));
    expect(await screen.findByRole(view === 'Today' ? 'region' : 'main', { name: view })).toBeTruthy();
    await waitFor(() => expect(fakeCore.calls('initialize_llm')).toHaveLength(token === 'tok' ? 1 : 0));
  });
});

describe('speech model shown as chosen', () => {
  it.each([
    { name: 'the core’s answer when downloaded', models: [model('large-v3-turbo', true), model('distil-large-v3.5', true)], answer: 'distil-large-v3.5', want: 'distil-large-v3.5' },
    { name: 'a failed answer with only distil downloaded', models: [model('large-v3-turbo', false), model('distil-large-v3.5', true)], answer: DEFAULT_SPEECH_MODEL, want: 'distil-large-v3.5' },
    { name: 'nothing downloaded', models: [model('large-v3-turbo', false), model('distil-large-v3.5', false)], answer: null, want: 'distil-large-v3.5' },
    { name: 'nothing downloaded, no distil', models: [model('tiny', false)], answer: null, want: 'tiny' },
    { name: 'no models', models: [], answer: null, want: null },
  ])('$name', ({ models, answer, want }) => {
    expect(chooseActiveModel(models, answer)).toBe(want);
  });

  it('reads a failed get_active_model as the default model', async () => {
    installCore();
    signedInLook();
    fakeCore.install({
      list_models: () => [model('large-v3-turbo', false), model('distil-large-v3.5', true)],
      get_active_model: () => { throw new Error('Engine lock poisoned'); },
    });
    render(<AppRoot />);
    await region('Today');
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect((await screen.findByLabelText('active model')).textContent).toBe('distil-large-v3.5');
  });
});

describe('navigation and recording', () => {
  it('keeps the user on a running meeting and lets go once it stopped', async () => {
    installCore();
    signedInLook();
    render(<AppRoot />);
    await recordingFromMeetNow();
    press('Today');
    expect(screen.getByText('● LIVE · recording')).toBeTruthy();
    await act(async () => press('End'));
    await screen.findByText('● STANDBY');
    press('Today');
    await region('Today');
  });

  it('takes Meet Now to the running meeting without a second start', async () => {
    installCore();
    signedInLook();
    fakeCore.install({
      get_active_recording_state: () => ({ session_id: 'live', recording_state: 'recording', started_at: null, elapsed_seconds: 0, audio_saved: true, mic_muted: false }),
    });
    render(<AppRoot />);
    await region('Today');
    fireEvent.mouseEnter(screen.getByRole('button', { name: 'Meet Now' }).parentElement!);
    expect(await screen.findByRole('tooltip')).toHaveProperty('textContent', 'Recording in progress');
    press('Meet Now');
    await screen.findByText('● LIVE · recording');
    expect(fakeCore.calls('start_session')).toEqual([]);
  });

  it('pauses background research while the meeting is in focus and resumes it after', async () => {
    installCore();
    signedInLook();
    render(<AppRoot />);
    await recordingFromMeetNow();
    await waitFor(() => expect(fakeCore.calls('pause_background_research')).toEqual([{ reason: 'meeting_focus', ttlMs: 600000 }]));
    await act(async () => press('End'));
    press('Today');
    await region('Today');
    await waitFor(() => expect(fakeCore.calls('resume_background_research').at(-1)).toEqual({ reason: 'left_meeting_focus' }));
    press('select old');
    await waitFor(() => expect(fakeCore.calls('pause_background_research')).toHaveLength(2));
  });

  it('heads the chat about a meeting opened without its title with the meeting’s name, untitled as every view says it', async () => {
    for (const [title, want] of [['Budget sync', 'Budget sync'], [null, 'Untitled meeting']] as const) {
      fakeCore.reset();
      installCore();
      signedInLook();
      fakeCore.install({ get_session_info: () => ({ id: 'u1', title, started_at: '2025-01-01 10:00:00', ended_at: null, total_segments: 0 }) });
      const { unmount } = render(<AppRoot />);
      await region('Today');
      press('select without title');
      expect(await screen.findByText(want, { selector: '[data-chat-label]' })).toBeTruthy();
      unmount();
    }
  });

  it('shows a refused start in the idle live view', async () => {
    installCore();
    signedInLook();
    fakeCore.install({ start_session: () => { throw new Error('Session start already in progress'); } });
    render(<AppRoot />);
    await region('Today');
    await act(async () => press('Meet Now'));
    expect((await screen.findByRole('alert')).textContent).toBe('Session start already in progress');
    expect(screen.getByText('● STANDBY')).toBeTruthy();
  });

  it('logs a failed continue and stays', async () => {
    installCore();
    signedInLook();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    fakeCore.install({
      get_session_info: () => ({ id: 'old', title: 'Retro', started_at: '2025-01-01 10:00:00', ended_at: '2025-01-01 11:00:00', total_segments: 3 }),
      start_continued_session: () => { throw new Error('Failed to create continuation: disk full'); },
    });
    render(<AppRoot />);
    await region('Today');
    await act(async () => press('continue old'));
    await waitFor(() => expect(error).toHaveBeenCalledWith('Failed to continue meeting:', expect.objectContaining({ message: 'Failed to create continuation: disk full' })));
    expect(fakeCore.calls('start_continued_session')).toEqual([{ sessionId: 'old', deviceId: null, micMuted: false }]);
    expect(await region('Today')).toBeTruthy();
  });

  it('opens the idle live view when no prep can be made for a new meeting', async () => {
    installCore();
    signedInLook();
    render(<AppRoot />);
    await region('Today');
    await act(async () => press('new meeting'));
    expect(await caption()).toHaveProperty('textContent', '● STANDBY');
  });

  it('sends the after-meeting work after a stop, and none after a refused one', async () => {
    installCore();
    signedInLook();
    render(<AppRoot />);
    await recordingFromMeetNow();
    fakeCore.install({ stop_session: () => { throw new Error('Failed to end session: database is locked'); } });
    await act(async () => press('End'));
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to end session: database is locked');
    expect(fakeCore.calls('generate_insights')).toEqual([]);

    fakeCore.install({ stop_session: () => null });
    await act(async () => press('End'));
    await screen.findByText('● STANDBY');
    const after = fakeCore.invoke.mock.calls
      .map(([name]) => name)
      .filter((name) => ['extract_meeting_knowledge_now', 'generate_insights', 'embed_session', 'run_notes_ingest_for_meeting'].includes(name));
    expect(after).toEqual(['extract_meeting_knowledge_now', 'generate_insights', 'embed_session', 'run_notes_ingest_for_meeting']);
    expect(fakeCore.calls('embed_session')).toEqual([{ sessionId: 's1' }]);
  });
});

describe('live session notes and the microphone', () => {
  it('drops a notes answer that comes back after the session changed', async () => {
    installCore();
    signedInLook();
    let answerFirst: (v: unknown) => void = () => {};
    fakeCore.install({
      get_meeting_notes: ({ sessionId }) =>
        sessionId === 's1'
          ? new Promise((resolve) => { answerFirst = resolve; })
          : [{ id: 'n2', session_id: 's2', text: 'second meeting note', timestamp_seconds: 1, linked_segment_seq: null, tags: '[]', created_at: '' }],
    });
    render(<AppRoot />);
    await recordingFromMeetNow();
    await act(async () => press('End'));
    await screen.findByText('● STANDBY');
    await act(async () => press('Start Listening'));
    await screen.findByText('second meeting note');
    await act(async () => answerFirst([{ id: 'n1', session_id: 's1', text: 'first meeting note', timestamp_seconds: 1, linked_segment_seq: null, tags: '[]', created_at: '' }]));
    expect(screen.queryByText('first meeting note')).toBeNull();
    expect(screen.getByText('second meeting note')).toBeTruthy();
  });

  // A meeting started elsewhere with the microphone muted (the control folder, another window)
  // just before the page's start: the start joins it, which keeps its mute, and the button shows
  // what is recorded.
  it('shows the mute the core records after a start that joined a running meeting', async () => {
    const core = installCore();
    signedInLook();
    fakeCore.install({
      start_session: () => {
        core.recording = true;
        core.session = 'running';
        core.muted = true;
        return core.session;
      },
    });
    render(<AppRoot />);
    await recordingFromMeetNow();
    expect(fakeCore.calls('start_session').at(-1)).toMatchObject({ micMuted: false });
    await waitFor(() =>
      expect(screen.getByRole('button', { name: 'Unmute microphone' }).getAttribute('aria-pressed')).toBe('true'),
    );
  });

  it('puts the mute flag back and shows why when the core refuses it', async () => {
    installCore();
    signedInLook();
    fakeCore.install({ set_mic_muted: () => { throw new Error('Lock poisoned: mic'); } });
    render(<AppRoot />);
    await recordingFromMeetNow();
    await act(async () => press('Mute microphone'));
    expect((await screen.findByRole('alert')).textContent).toBe('Lock poisoned: mic');
    expect(screen.getByRole('button', { name: 'Mute microphone' }).getAttribute('aria-pressed')).toBe('false');

    fakeCore.install({ set_mic_muted: () => null });
    await act(async () => press('Mute microphone'));
    expect(screen.getByRole('button', { name: 'Unmute microphone' }).getAttribute('aria-pressed')).toBe('true');
    expect(fakeCore.calls('set_mic_muted').at(-1)).toEqual({ muted: true });
  });
});

describe('closing the window', () => {
  it('stops a running meeting, then closes', async () => {
    installCore();
    signedInLook();
    render(<AppRoot />);
    await recordingFromMeetNow();
    await act(async () => fakeCore.requestClose());
    await waitFor(() => expect(fakeCore.calls('plugin:window|destroy')).toHaveLength(1));
    const order = fakeCore.invoke.mock.calls.map(([name]) => name);
    expect(order.indexOf('stop_session')).toBeLessThan(order.indexOf('plugin:window|destroy'));
    // The after-meeting work belongs to the End button.
    expect(fakeCore.calls('generate_insights')).toEqual([]);
  });

  it('waits for a start still under way, then stops it before closing', async () => {
    installCore();
    signedInLook();
    let answer: (id: string) => void = () => {};
    fakeCore.install({ start_session: () => new Promise<string>((resolve) => (answer = resolve)) });
    render(<AppRoot />);
    await region('Today');
    await act(async () => press('Meet Now'));
    await waitFor(() => expect(fakeCore.calls('start_session')).toHaveLength(1));
    await act(async () => fakeCore.requestClose());
    expect(fakeCore.calls('plugin:window|destroy')).toEqual([]);
    await act(async () => answer('s1'));
    await waitFor(() => expect(fakeCore.calls('plugin:window|destroy')).toHaveLength(1));
    const order = fakeCore.invoke.mock.calls.map(([name]) => name);
    expect(order.indexOf('stop_session')).toBeGreaterThan(-1);
    expect(order.indexOf('stop_session')).toBeLessThan(order.indexOf('plugin:window|destroy'));
  });

  it('says the full transcript is finished at the next start before a close during its making ends the program', async () => {
    installCore();
    signedInLook();
    const finalState = (state: string) => () => ({
      state, ahead: null, stage: null, decoded_seconds: null, audio_seconds: null, remaining_seconds: null, can_start: false,
    });
    fakeCore.install({ get_final_transcript_state: finalState('running') });
    render(<AppRoot />);
    await recordingFromMeetNow();
    await act(async () => fakeCore.requestClose());
    const notice = await screen.findByText(
      'Qel is closing. The full transcript will be finished the next time Qel starts; the live transcript is kept until then.',
    );
    expect(fakeCore.calls('plugin:window|destroy')).toEqual([]);
    await waitFor(() => expect(fakeCore.calls('plugin:window|destroy')).toHaveLength(1), { timeout: 8000 });
    expect(notice.isConnected).toBe(true);
    expect(fakeCore.calls('get_final_transcript_state').at(-1)).toEqual({ sessionId: 's1' });
  }, 15_000);

  it('hides instead while background sync is on', async () => {
    installCore();
    signedInLook();
    fakeCore.install({ get_background_sync_status: () => ({ enabled: true, autostart_registered: true, launch_mode: 'visible' }) });
    render(<AppRoot />);
    await recordingFromMeetNow();
    await act(async () => fakeCore.requestClose());
    await waitFor(() => expect(fakeCore.calls('plugin:window|hide')).toHaveLength(1));
    expect(fakeCore.calls('stop_session')).toHaveLength(1);
    expect(fakeCore.calls('plugin:window|destroy')).toEqual([]);
  });

  it('keeps the window open with the error when the stop is refused', async () => {
    installCore();
    signedInLook();
    fakeCore.install({ stop_session: () => { throw new Error('Failed to end session: database is locked'); } });
    render(<AppRoot />);
    await recordingFromMeetNow();
    await act(async () => fakeCore.requestClose());
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to end session: database is locked');
    expect(fakeCore.calls('stop_session')).toHaveLength(1);
    expect(fakeCore.calls('plugin:window|destroy')).toEqual([]);
    expect(fakeCore.calls('plugin:window|hide')).toEqual([]);
  });
});
