// The signed-in account as the core keeps it, and the workspace meeting-sync switches, read and
// written through the core. The page holds no copy of either between calls.
import { invoke } from '../ipc';
import type { AccountIdentity } from '../ipc-types';

// Null for anything that is not a usable identity: a failed read, an empty record, no e-mail
// address, or a mode the page does not know.
export async function getAccountIdentity(): Promise<AccountIdentity | null> {
  let record: Partial<AccountIdentity> | null;
  try {
    record = await invoke('get_account_identity');
  } catch {
    return null;
  }
  if (!record || !record.email) return null;
  if (record.mode !== 'personal' && record.mode !== 'corporate') return null;
  return { mode: record.mode, email: record.email, orgId: record.orgId ?? null, orgName: record.orgName ?? null };
}

export async function storeAccountIdentity(identity: AccountIdentity): Promise<void> {
  await invoke('store_account_identity', {
    mode: identity.mode,
    email: identity.email,
    orgId: identity.orgId ?? null,
    orgName: identity.orgName ?? null,
  });
}

export interface MeetingSyncSettings {
  corporate: boolean;
  auto: boolean;
  include_raw: boolean;
}

export async function getMeetingSyncSettings(): Promise<MeetingSyncSettings> {
  try {
    const s = await invoke('get_meeting_sync_settings');
    return { corporate: Boolean(s?.corporate), auto: Boolean(s?.auto), include_raw: Boolean(s?.include_raw) };
  } catch {
    return { corporate: false, auto: false, include_raw: false };
  }
}

export async function setMeetingSyncSetting(key: 'auto' | 'include_raw', value: boolean): Promise<void> {
  await invoke('set_meeting_sync_setting', { key, value });
}

export async function syncMeetingNow(sessionId: string): Promise<unknown> {
  return invoke('sync_meeting_now', { sessionId });
}
