// Sign-in with an e-mail code: ask the service for the code, then, once the service accepts
// it, hand the results to the core in a fixed order — the local account first (it scopes
// everything stored after), then the device token, then the identity. A failed identity write
// does not undo a sign-in: the account and token are what the core needs to work.
import { invoke } from '../ipc';
import type { AccountIdentity } from '../ipc-types';
import { sendPersonalCode, sendWorkCode, verifyPersonalCode, verifyWorkCode, type SendCodeReply } from './accountService';
import { storeAccountIdentity } from './identity';

export type AccountKind = 'personal' | 'corporate';

export const WAITLIST_MESSAGE = "Thanks — we got your request. We'll email you when your account is ready.";

// What the e-mail step shows after the service answered: the code step, or a waitlist note.
export type SendOutcome = { next: 'code' } | { next: 'email'; info: string };

export async function requestCode(kind: AccountKind, address: string): Promise<SendOutcome> {
  const reply: SendCodeReply = kind === 'corporate' ? await sendWorkCode(address) : await sendPersonalCode(address);
  if (reply.status === 'requested') {
    return { next: 'email', info: typeof reply.message === 'string' && reply.message !== '' ? reply.message : WAITLIST_MESSAGE };
  }
  return { next: 'code' };
}

// The identity to store after a work-address sign-in: a workspace member when the service named
// an organisation, else a personal account for the same (lower-cased) address.
export function workIdentity(address: string, org: { id?: string | null; name?: string | null } | null | undefined): AccountIdentity {
  const email = address.toLowerCase();
  const orgId = typeof org?.id === 'string' ? org.id.trim() : '';
  if (orgId === '') return { mode: 'personal', email, orgId: null, orgName: null };
  return { mode: 'corporate', email, orgId, orgName: org?.name || null };
}

export async function verifyAndSignIn(kind: AccountKind, address: string, code: string): Promise<void> {
  let account: string;
  let token: string;
  let identity: AccountIdentity;
  if (kind === 'personal') {
    const reply = await verifyPersonalCode(address, code);
    account = String(reply.email ?? '');
    token = String(reply.token ?? '');
    identity = { mode: 'personal', email: account, orgId: null, orgName: null };
  } else {
    const reply = await verifyWorkCode(address, code);
    account = address;
    token = String(reply.token ?? '');
    identity = workIdentity(address, reply.org);
  }
  await invoke('activate_local_account', { email: account });
  await invoke('store_auth_token', { token });
  try {
    await storeAccountIdentity(identity);
  } catch (err) {
    console.error('qel identity persist failed:', err);
  }
}
