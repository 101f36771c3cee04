// What the first-run guide leaves in local storage, as the root app reads it to choose the
// first view.
import { invoke } from '../../ipc';
import { writeMark } from '../../pageMarks';
import { readStored } from '../../theme/storage';
import { readAtmosphere } from '../../theme/theme';

export const ONBOARDING_KEY = 'qel-onboarding-complete';
export const MIC_PERMISSION_KEY = 'quorvane.perms.mic';
export const SYSTEM_AUDIO_PERMISSION_KEY = 'quorvane.perms.sysaudio';

export type PermissionState = 'granted' | 'denied' | 'skipped' | 'unknown';

export function readPermission(key: string): PermissionState {
  const value = readStored(key);
  return value === 'granted' || value === 'denied' || value === 'skipped' ? value : 'unknown';
}

export function firstRunPermissionsReady(): boolean {
  const system = readPermission(SYSTEM_AUDIO_PERMISSION_KEY);
  return readPermission(MIC_PERMISSION_KEY) === 'granted' && (system === 'granted' || system === 'skipped');
}

export function onboardingComplete(): boolean {
  return readStored(ONBOARDING_KEY) === 'true';
}

export function markOnboardingComplete(): void {
  writeMark(ONBOARDING_KEY, 'true');
}

// The full-window screen shown before sign-in.
export function signedOutView(): 'login' | 'setup' {
  return onboardingComplete() ? 'login' : 'setup';
}

// Where a signed-in user lands: the meetings once the guide, the look and the permissions
// are all done, else back into the guide.
export function viewAfterSignIn(): 'meetings' | 'setup' {
  return onboardingComplete() && readAtmosphere() !== null && firstRunPermissionsReady() ? 'meetings' : 'setup';
}

// Only the two answers the core can give for certain count; anything else is "unknown".
function probeState(result: unknown): 'granted' | 'denied' | 'unknown' {
  const state = (result as { state?: unknown } | null)?.state;
  return state === 'granted' || state === 'denied' ? state : 'unknown';
}

export async function requestMicrophone(): Promise<'granted' | 'denied' | 'unknown'> {
  let state: 'granted' | 'denied' | 'unknown';
  try {
    state = probeState(await invoke('request_microphone_permission'));
  } catch (err) {
    console.error('microphone permission request failed:', err);
    state = 'unknown';
  }
  writeMark(MIC_PERMISSION_KEY, state);
  return state;
}

export interface SystemAudioAnswer {
  state: 'granted' | 'denied' | 'unknown';
  message: string;
}

export async function requestSystemAudio(): Promise<SystemAudioAnswer> {
  let result: { state?: unknown; message?: unknown } | null;
  try {
    result = await invoke('request_system_audio_permission');
  } catch (err) {
    console.error('system-audio permission request failed:', err);
    writeMark(SYSTEM_AUDIO_PERMISSION_KEY, 'unknown');
    return {
      state: 'unknown',
      message: "Qel couldn't ask your system for system-audio permission. You can try again or skip this step.",
    };
  }
  const state = probeState(result);
  writeMark(SYSTEM_AUDIO_PERMISSION_KEY, state);
  const given = typeof result?.message === 'string' && result.message !== '' ? result.message : null;
  const message =
    given ??
    (state === 'granted'
      ? 'System audio is ready.'
      : "Qel couldn't confirm system-audio permission. You can keep going — Qel will still hear your microphone.");
  return { state, message };
}

export function skipSystemAudio(): void {
  writeMark(SYSTEM_AUDIO_PERMISSION_KEY, 'skipped');
}
