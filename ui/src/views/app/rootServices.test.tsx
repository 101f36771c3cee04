import { act, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MeetingAlert, RecordingState } from '../../ipc-types';
import { fakeCore } from '../../testing/fakeCore';
import { installMedia, resetPage } from '../../testing/media';
import { AppRoot } from './AppRoot';
import { alertClock, MeetingAlertBanner, UpdatePill } from './RootChrome';
import { IDLE_CHECK_MS, LOW_SPEC_DISMISSED_KEY, useRootServices, type RootServicesInputs } from './rootServices';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

const MINUTE = 60_000;
const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

// A core whose local model is ready until unloaded and starts again on initialize_llm.
function modelCore() {
  const model = { ready: true };
  fakeCore.install({
    get_llm_status: () => ({ status: 'ready' }),
    is_llm_ready: () => model.ready,
    unload_llm: () => {
      model.ready = false;
      return null;
    },
    initialize_llm: () => {
      model.ready = true;
      return null;
    },
    run_idle_cycle: () => null,
    run_due_integration_sync: () => null,
    run_due_meeting_alerts: () => null,
    get_hardware_profile: () => ({ low_spec: false }),
  });
  return model;
}

function mountServices(over: Partial<RootServicesInputs> = {}) {
  const state = { recording: 'idle' as RecordingState };
  const navigate = vi.fn();
  const startRecording = vi.fn();
  const hook = renderHook(() =>
    useRootServices({
      signedIn: true,
      signedInNow: () => true,
      recordingState: () => state.recording,
      view: () => 'meetings',
      navigate,
      startRecording,
      ...over,
    }),
  );
  return { hook, state, navigate, startRecording };
}

beforeEach(() => {
  fakeCore.reset();
  resetPage();
  installMedia({});
});
afterEach(() => vi.useRealTimers());

describe('idle watch', () => {
  beforeEach(() => vi.useFakeTimers());

  it('asks for an idle cycle every 30 s while away, then unloads the model once after 30 minutes', async () => {
    modelCore();
    const { hook } = mountServices();
    await flush();
    await advance(IDLE_CHECK_MS);
    expect(fakeCore.calls('run_idle_cycle')).toHaveLength(0);
    await advance(IDLE_CHECK_MS);
    expect(fakeCore.calls('run_idle_cycle')).toHaveLength(1);
    await advance(10 * MINUTE);
    expect(fakeCore.calls('run_idle_cycle')).toHaveLength(21);
    await advance(30 * MINUTE);
    expect(fakeCore.calls('run_idle_cycle')).toHaveLength(58);
    expect(fakeCore.calls('unload_llm')).toHaveLength(1);
    expect(hook.result.current.modelStatus).toBe('unloaded');

    // Clicks restart the count but only a focus starts the model again.
    act(() => fireEvent.click(window));
    await advance(2 * MINUTE);
    expect(fakeCore.calls('initialize_llm')).toHaveLength(0);
    await act(async () => fireEvent.focus(window));
    await flush();
    expect(fakeCore.calls('initialize_llm')).toHaveLength(1);
    expect(hook.result.current.modelStatus).toBe('ready');
  });

  it('does nothing during an hour of recording; the first cycle comes 30-60 s after it ends', async () => {
    modelCore();
    const { state } = mountServices();
    state.recording = 'recording';
    await advance(40 * MINUTE);
    state.recording = 'paused';
    await advance(20 * MINUTE);
    expect(fakeCore.calls('run_idle_cycle')).toHaveLength(0);
    expect(fakeCore.calls('is_llm_ready')).toHaveLength(0);
    state.recording = 'idle';
    await advance(IDLE_CHECK_MS);
    expect(fakeCore.calls('run_idle_cycle')).toHaveLength(0);
    await advance(IDLE_CHECK_MS);
    expect(fakeCore.calls('run_idle_cycle')).toHaveLength(1);
  });

  it('stops with the root', async () => {
    modelCore();
    const { hook } = mountServices();
    hook.unmount();
    await advance(40 * MINUTE);
    expect(fakeCore.calls('run_idle_cycle')).toHaveLength(0);
  });
});

describe('focus work', () => {
  it('checks the model, starts it when not ready, and runs both due passes', async () => {
    const model = modelCore();
    model.ready = false;
    mountServices();
    await act(async () => fireEvent.focus(window));
    await waitFor(() => expect(fakeCore.calls('run_due_meeting_alerts')).toHaveLength(1));
    expect(fakeCore.calls('is_llm_ready')).toHaveLength(1);
    expect(fakeCore.calls('initialize_llm')).toHaveLength(1);
    expect(fakeCore.calls('run_due_integration_sync')).toHaveLength(1);
  });

  it('does no core work while signed out, and counts a failed check as not ready', async () => {
    modelCore();
    mountServices({ signedIn: false, signedInNow: () => false });
    await act(async () => fireEvent.focus(window));
    expect(fakeCore.calls('is_llm_ready')).toHaveLength(0);

    fakeCore.reset();
    modelCore();
    fakeCore.install({ is_llm_ready: () => { throw new Error('no engine'); } });
    mountServices();
    await act(async () => fireEvent.focus(window));
    await waitFor(() => expect(fakeCore.calls('initialize_llm')).toHaveLength(1));
  });

  it('starts an unloaded model at mount and shows the limited-hardware warning inside the app only', async () => {
    modelCore();
    fakeCore.install({ get_llm_status: () => ({ status: 'unloaded' }), get_hardware_profile: () => ({ low_spec: true }) });
    const { hook } = mountServices();
    await waitFor(() => expect(hook.result.current.modelStatus).toBe('ready'));
    expect(hook.result.current.lowSpec).toBe(true);

    fakeCore.reset();
    modelCore();
    fakeCore.setInsideShell(false);
    mountServices();
    await waitFor(() => expect(fakeCore.calls('get_llm_status')).toHaveLength(1));
    expect(fakeCore.calls('get_hardware_profile')).toHaveLength(0);
  });

  it('keeps the limited-hardware warning away once dismissed, over a reload', async () => {
    localStorage.removeItem(LOW_SPEC_DISMISSED_KEY);
    modelCore();
    fakeCore.install({ get_hardware_profile: () => ({ low_spec: true }) });
    const first = mountServices();
    await waitFor(() => expect(first.hook.result.current.lowSpec).toBe(true));
    act(() => first.hook.result.current.dismissLowSpec());
    expect(first.hook.result.current.lowSpec).toBe(false);
    first.hook.unmount();
    const again = mountServices();
    await waitFor(() => expect(fakeCore.calls('get_hardware_profile')).toHaveLength(2));
    expect(again.hook.result.current.lowSpec).toBe(false);
    localStorage.removeItem(LOW_SPEC_DISMISSED_KEY);
  });

  it('logs a failed hardware read', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    modelCore();
    fakeCore.install({ get_hardware_profile: () => { throw new Error('no /proc'); } });
    mountServices();
    await waitFor(() => expect(log.mock.calls.some((c) => c[0] === 'Failed to fetch hardware profile:')).toBe(true));
  });
});

describe('update pill', () => {
  it.each([
    { payload: { version: ' 1.2.3 ' }, text: 'Update ready 1.2.3 · Restart', tip: 'Restart Qel to install version 1.2.3' },
    { payload: {}, text: 'Update ready · Restart', tip: 'Restart Qel to install the latest update' },
    { payload: { version: '  ' }, text: 'Update ready · Restart', tip: 'Restart Qel to install the latest update' },
  ])('$payload', ({ payload, text, tip }) => {
    render(<UpdatePill />);
    expect(screen.queryByRole('button')).toBeNull();
    act(() => fakeCore.push('update://pending-restart', payload));
    const pill = screen.getByRole('button', { name: tip });
    expect(pill.textContent).toBe(text);
    expect(pill.title).toBe(tip);
  });

  it('a failed restart enables the pill again', async () => {
    let fail!: (e: Error) => void;
    fakeCore.install({ relaunch_for_update: () => new Promise((_, reject) => { fail = reject; }) });
    render(<UpdatePill />);
    act(() => fakeCore.push('update://pending-restart', { version: '2.0.0' }));
    const pill = screen.getByRole('button') as HTMLButtonElement;
    await act(async () => fireEvent.click(pill));
    expect(pill.disabled).toBe(true);
    fireEvent.click(pill);
    expect(fakeCore.calls('relaunch_for_update')).toHaveLength(1);
    await act(async () => fail(new Error('A recording is in progress')));
    expect(pill.disabled).toBe(false);
  });
});

describe('meeting alert banner', () => {
  const alert: MeetingAlert = {
    prep_id: 'prep-1', title: 'Design review', alert_kind: 'starting', scheduled_start_at: 'not a time', calendar_name: 'Work',
  };

  it('names the kind and shows a bad start time as it stands', () => {
    const { rerender } = render(<MeetingAlertBanner alert={alert} onStart={() => {}} onOpenBrief={() => {}} onDismiss={() => {}} />);
    expect(screen.getByText('Meeting starting now')).toBeTruthy();
    expect(screen.getByText('not a time')).toBeTruthy();
    rerender(<MeetingAlertBanner alert={{ ...alert, alert_kind: 'soon' }} onStart={() => {}} onOpenBrief={() => {}} onDismiss={() => {}} />);
    expect(screen.getByText('Meeting soon')).toBeTruthy();
    expect(alertClock('2026-12-17 09:30:00')).not.toBe('2026-12-17 09:30:00');
  });
});

describe('services in the root', () => {
  function signedInLook() {
    localStorage.setItem('qel-onboarding-complete', 'true');
    localStorage.setItem('quorvane.atmosphere', 'forest');
    localStorage.setItem('quorvane.perms.mic', 'granted');
    localStorage.setItem('quorvane.perms.sysaudio', 'skipped');
  }

  function rootCore(token: string | null) {
    modelCore();
    fakeCore.install({
      get_auth_token: () => token,
      list_models: () => [],
      get_active_recording_state: () => ({ session_id: null, recording_state: 'idle', started_at: null, elapsed_seconds: 0, audio_saved: true, mic_muted: false }),
      pause_background_research: () => null,
      resume_background_research: () => null,
      start_session: () => 's1',
      get_session_transcript: () => [],
      get_transcript_segments: () => [],
      get_meeting_notes: () => [],
      get_prior_meeting_notes: () => [],
      get_meeting_prep: () => ({ title: 'Design review' }),
      dismiss_meeting_alert: () => null,
      install_update_on_relaunch: () => null,
    });
  }

  const alert: MeetingAlert = { prep_id: 'prep-1', title: 'Design review', alert_kind: 'soon', scheduled_start_at: '2026-12-17 09:30:00' };

  it('hands the stored token to the silent update at start', async () => {
    rootCore('tok');
    signedInLook();
    render(<AppRoot />);
    await waitFor(() => expect(fakeCore.calls('install_update_on_relaunch')).toEqual([{ token: 'tok' }]));
  });

  it('a banner held through a focus opens the prep; closing it dismisses the alert', async () => {
    rootCore('tok');
    signedInLook();
    render(<AppRoot />);
    await screen.findByRole('region', { name: 'Today' });
    act(() => fakeCore.push('meeting-alert:due', alert));
    expect(screen.getByText('Meeting soon')).toBeTruthy();
    await act(async () => fireEvent.focus(window));
    expect(await screen.findByRole('region', { name: 'Meeting prep' })).toBeTruthy();
    expect(screen.getByText('Meeting soon')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Dismiss meeting alert' })));
    expect(screen.queryByText('Meeting soon')).toBeNull();
    expect(fakeCore.calls('dismiss_meeting_alert')).toEqual([{ prepId: 'prep-1', alertKind: 'soon' }]);
  });

  it('"recording:start-now" while signed out starts the session and shows sign-in', async () => {
    rootCore(null);
    localStorage.setItem('qel-onboarding-complete', 'true');
    render(<AppRoot />);
    await screen.findByRole('main', { name: 'Sign in' });
    await act(async () => fakeCore.push('recording:start-now', { prep_id: 'prep-1', title: 'Standup' }));
    await waitFor(() => expect(fakeCore.calls('start_session')).toHaveLength(1));
    expect(fakeCore.calls('start_session')[0]).toMatchObject({ prepId: 'prep-1', title: 'Standup' });
    expect(screen.getByRole('main', { name: 'Sign in' })).toBeTruthy();
  });
});
