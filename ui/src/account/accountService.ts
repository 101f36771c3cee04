// The page's client of the account service: e-mail-code sign-in for personal and work
// addresses, and joining or leaving a workspace with the device token. The service is an
// outside HTTPS service; its address is a setting the core hands the page at run time. Every
// request is one POST of base + path; the parsed JSON result goes back to the caller.
import { invoke, pageSettings } from '../ipc';

export const OFFLINE_MESSAGE = "Qel can't reach the internet right now. Check your connection and try again.";

// Without an address nothing is sent: the cause is the set-up, not the network, so the screens
// show this sentence (it reads as one to friendlyErrorMessage) and the console says what to set.
export const NO_SERVICE_MESSAGE = "Sign-in isn't set up on this computer: no account service address is configured.";
export const NO_SERVICE_LOG =
  '[account] no account service address: start the program with QEL_API_BASE set to the service\'s base URL';

const kOfflinePattern = /load failed|failed to fetch|networkerror/i;
const kLoopbackHosts = new Set(['127.0.0.1', 'localhost', '[::1]']);

// The program reads its settings once per run, so the answer is kept; a failed read is not.
let cachedBase: Promise<string> | null = null;

export function accountServiceBase(): Promise<string> {
  cachedBase ??= pageSettings().then(
    (s) => s.accountServiceBase.trim().replace(/\/+$/, ''),
    (err: unknown) => {
      cachedBase = null;
      throw err;
    },
  );
  return cachedBase;
}

// For tests that change the settings between cases.
export function forgetAccountServiceBase(): void {
  cachedBase = null;
}

// The device token is a credential: it travels only over https, or to this machine.
export function bearerAllowed(base: string): boolean {
  let url: URL;
  try {
    url = new URL(base);
  } catch {
    return false;
  }
  if (url.protocol === 'https:') return true;
  return url.protocol === 'http:' && kLoopbackHosts.has(url.hostname);
}

type Reply = Record<string, unknown>;

interface RequestOptions {
  body?: Record<string, string>;
  bearer?: boolean;
  // The error text of a failed status when the service gave none.
  failure: 'Server error' | 'Verification failed';
}

async function post(path: string, { body, bearer = false, failure }: RequestOptions): Promise<Reply> {
  const base = await accountServiceBase();
  if (!base) {
    console.error(NO_SERVICE_LOG);
    throw new Error(NO_SERVICE_MESSAGE);
  }
  const headers: Record<string, string> = {};
  if (body) headers['Content-Type'] = 'application/json';
  if (bearer) {
    if (!bearerAllowed(base)) {
      console.error('[account] refusing to send the device token to an address that is neither https nor loopback:', base);
      throw new Error('Refused: the device token needs an https account service address');
    }
    const token = await invoke('get_auth_token');
    headers.Authorization = `Bearer ${token ?? ''}`;
  }
  let response: Response;
  try {
    response = await fetch(base + path, { method: 'POST', headers, body: body ? JSON.stringify(body) : undefined });
  } catch (err) {
    if (kOfflinePattern.test(err instanceof Error ? err.message : String(err))) throw new Error(OFFLINE_MESSAGE);
    throw err;
  }
  const reply = parseReply(await response.text().catch(() => ''));
  if (!response.ok) {
    const text = typeof reply.error === 'string' && reply.error !== '' ? reply.error : `${failure} (${response.status})`;
    throw new Error(text);
  }
  return reply;
}

// An empty or unreadable body counts as an empty object.
function parseReply(text: string): Reply {
  if (text.trim() === '') return {};
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Reply) : {};
  } catch {
    return {};
  }
}

export interface SendCodeReply {
  status?: string;
  message?: string;
}

export interface PersonalVerifyReply {
  email?: string;
  token?: string;
}

export interface WorkVerifyReply {
  token?: string;
  org?: { id?: string | null; name?: string | null } | null;
}

export interface WorkspaceVerifyReply {
  email?: string;
  org_id?: string | null;
  org_name?: string | null;
}

export function sendPersonalCode(email: string): Promise<SendCodeReply> {
  return post('/api/listener/personal/send-code', { body: { email, source: 'listener_app_personal' }, failure: 'Server error' });
}

export function verifyPersonalCode(email: string, code: string): Promise<PersonalVerifyReply> {
  return post('/api/listener/personal/verify-code', { body: { email, code }, failure: 'Verification failed' });
}

export function sendWorkCode(email: string): Promise<SendCodeReply> {
  return post('/api/listener/send-code', { body: { email, source: 'listener_app' }, failure: 'Server error' });
}

export function verifyWorkCode(email: string, code: string): Promise<WorkVerifyReply> {
  return post('/api/listener/verify-code', { body: { email, code }, failure: 'Verification failed' });
}

export function sendWorkspaceCode(workEmail: string): Promise<SendCodeReply> {
  return post('/api/listener/connect-workspace/send-code', {
    body: { corporate_email: workEmail }, bearer: true, failure: 'Server error',
  });
}

export function verifyWorkspaceCode(workEmail: string, code: string): Promise<WorkspaceVerifyReply> {
  return post('/api/listener/connect-workspace/verify-code', {
    body: { corporate_email: workEmail, code }, bearer: true, failure: 'Verification failed',
  });
}

export function disconnectWorkspace(): Promise<Reply> {
  return post('/api/listener/disconnect-workspace', { bearer: true, failure: 'Server error' });
}
