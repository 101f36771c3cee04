// What the first-run guide leaves in local storage, as the root app reads it to choose the
// first view.
import { readStored, writeStored } from '../../theme/storage';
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
  writeStored(ONBOARDING_KEY, 'true');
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
