// The page's one door to the core. Only this file knows the transport: commands are POSTed to
// the loopback bridge as camelCase JSON, events arrive over one Server-Sent Events stream, and
// the per-window token (handed over in the address fragment) goes with every request. The
// token, not anything the page says, tells the core which window is calling.

import type { CommandArgs, CommandName, CommandResult } from './ipc-types';
import { logFailed } from './logFailed';

// Rejection of a command: `message` is the core's error text, unchanged.
export class IpcError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = 'IpcError';
    this.status = status;
  }
}

const TOKEN_KEY = 'qel-window-token';

// The fragment carries the token on first load; session storage keeps it for reloads and
// in-page navigation of this window only (local storage would share it between windows).
function readToken(): string {
  const fromAddress = fragmentToken(window.location.hash);
  if (fromAddress !== null) {
    const token = fromAddress;
    try {
      window.sessionStorage.setItem(TOKEN_KEY, token);
    } catch {
      // storage off: the fragment still has it
    }
    return token;
  }
  try {
    return window.sessionStorage.getItem(TOKEN_KEY) ?? '';
  } catch {
    return '';
  }
}

const token = readToken();

// The token in an address fragment, or null when it holds none. A malformed escape stays as
// written: the core refuses such a token and the page says so, instead of failing to load.
export function fragmentToken(hash: string): string | null {
  const match = /(?:^#|&)token=([^&]*)/.exec(hash);
  if (!match) return null;
  try {
    return decodeURIComponent(match[1]);
  } catch {
    return match[1];
  }
}

// A new address pasted into this tab changes only its fragment, which the browser does not
// reload for: the page reloads itself so that every request and the event stream use the new
// token (a token the core refused stays refused).
export function reloadForNewToken(hash: string, current: string, reload: () => void): boolean {
  const next = fragmentToken(hash);
  if (next === null || next === current) return false;
  reload();
  return true;
}

window.addEventListener('hashchange', () => {
  reloadForNewToken(window.location.hash, token, () => window.location.reload());
});

// The core withdraws a window's token when it closes that window (focus mode ending takes the
// heads-up windows away); a tab left open on such an address would otherwise poll into 401
// answers for ever. The core's last event to the window ("window://closed"), or else the first
// 401, marks this window closed: no request goes out after it, the event stream ends, roots
// show that the window is closed, and the window closes itself where the browser lets it.
export const WINDOW_CLOSED_MESSAGE = 'This window was closed by Qel.';
const WINDOW_CLOSED = 'window://closed';
let withdrawn = false;
const withdrawnListeners = new Set<() => void>();

export function windowWithdrawn(): boolean {
  return withdrawn;
}

// Calls `fn` once when this window's token is withdrawn; returns the unsubscribe.
export function onWindowWithdrawn(fn: () => void): () => void {
  withdrawnListeners.add(fn);
  return () => {
    withdrawnListeners.delete(fn);
  };
}

function markWithdrawn(): void {
  if (withdrawn) return;
  withdrawn = true;
  console.info('[ipc] this window was closed by the app; it stops calling the core');
  stream?.close();
  for (const fn of [...withdrawnListeners]) fn();
  // Only a secondary window closes itself: the main window going would end the program.
  if (new URLSearchParams(window.location.search).has('view')) window.close();
}

// A program that has stopped answers nothing: a call that cannot reach it is followed at once by
// one more question (a connection lost once, on a loaded machine, is no stop), and when that
// cannot reach it either the core is gone. Then no call goes out (each fails at once), the event
// stream is closed, and one probe asks after 1 s, 2 s, 4 s ... at most 30 s apart; the first
// answer means the program runs again, and the page loads itself anew, since what it showed was
// the stopped program's. (A tab keeps its address over a restart: the program keeps the main
// window's token.)
export const CORE_GONE_MESSAGE = 'Qel is not running.';
const kProbeFirstMs = 1000;
const kProbeMaxMs = 30_000;
let gone = false;
let confirming = false;
let probeTimer: number | undefined;
const goneListeners = new Set<() => void>();

// How long after the n-th failed probe (from 0) the next one goes.
export function probeDelay(failures: number): number {
  return Math.min(kProbeFirstMs * 2 ** Math.min(failures, 16), kProbeMaxMs);
}

export function coreGone(): boolean {
  return gone;
}

// Calls `fn` once when the core is found gone; returns the unsubscribe.
export function onCoreGone(fn: () => void): () => void {
  goneListeners.add(fn);
  return () => {
    goneListeners.delete(fn);
  };
}

// One question of the core without the token's refusal in mind: whether anything answers.
async function coreAnswers(): Promise<Response | null> {
  try {
    return await fetch('/ipc/get_connection_status', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Qel-Token': token },
      body: '{}',
    });
  } catch {
    return null;
  }
}

function suspectGone(): void {
  if (gone || confirming || withdrawn || !bridgePresent()) return;
  confirming = true;
  void coreAnswers().then((answer) => {
    confirming = false;
    if (answer === null) markGone();
  });
}

function markGone(): void {
  if (gone || withdrawn || !bridgePresent()) return;
  gone = true;
  console.info('[ipc] the app core does not answer; asking again with growing pauses');
  stream?.close();
  stream = null;
  opened = null;
  for (const fn of [...goneListeners]) fn();
  probe(0);
}

function probe(failures: number): void {
  window.clearTimeout(probeTimer);
  probeTimer = window.setTimeout(async () => {
    const response = await coreAnswers();
    if (response === null) {
      probe(failures + 1);
    } else if (response.status === 401) {
      gone = false;
      markWithdrawn();
    } else {
      window.location.reload();
    }
  }, probeDelay(failures));
}

export async function invoke<K extends CommandName>(
  command: K,
  args?: CommandArgs<K>,
): Promise<CommandResult<K>> {
  if (withdrawn) throw new IpcError(WINDOW_CLOSED_MESSAGE, 401);
  if (gone) throw new IpcError(CORE_GONE_MESSAGE, 0);
  let response: Response;
  try {
    response = await fetch(`/ipc/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Qel-Token': token },
      body: JSON.stringify(args ?? {}),
    });
  } catch (err) {
    suspectGone();
    throw new IpcError(`Failed to reach the app core: ${String(err)}`, 0);
  }
  const text = await response.text();
  if (response.status === 401 && bridgePresent()) markWithdrawn();
  if (!response.ok) throw new IpcError(text, response.status);
  return (text === '' ? null : JSON.parse(text)) as CommandResult<K>;
}

type Handler = (payload: unknown) => void;
const handlers = new Map<string, Set<Handler>>();
let stream: EventSource | null = null;
let opened: Promise<void> | null = null;

function ensureStream(): Promise<void> {
  if (opened) return opened;
  if (withdrawn || gone) return new Promise(() => undefined);
  stream = new EventSource(`/events?token=${encodeURIComponent(token)}`);
  const source = stream;
  opened = new Promise((resolve) => source.addEventListener('open', () => resolve(), { once: true }));
  // A lost stream: the browser would reconnect every few seconds for ever. One call says whether
  // the core is still there (then the stream opens again) or gone (then its probe takes over).
  source.addEventListener('error', () => {
    if (source.readyState === EventSource.OPEN || stream !== source) return;
    source.close();
    stream = null;
    opened = null;
    void invoke('get_connection_status').then(
      () => {
        if (handlers.size > 0) void ensureStream();
      },
      () => undefined,
    );
  });
  source.onmessage = (message: MessageEvent<string>) => {
    let parsed: { event?: string; payload?: unknown };
    try {
      parsed = JSON.parse(message.data);
    } catch {
      return;
    }
    if (parsed.event === WINDOW_CLOSED) {
      markWithdrawn();
      return;
    }
    if (parsed.event === CLOSE_REQUESTED && closeHandler === null) {
      // Nothing on the page holds the window open: let it go.
      void invoke('plugin:window|destroy').catch(logFailed('plugin:window|destroy'));
      return;
    }
    const set = parsed.event === undefined ? undefined : handlers.get(parsed.event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(parsed.payload);
      } catch (err) {
        console.error(`[ipc] handler for ${parsed.event} failed:`, err);
      }
    }
  };
  return opened;
}

// Subscribes to one core event; returns the unsubscribe.
export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  const h = handler as Handler;
  set.add(h);
  // Core events only exist inside the app: a plain browser tab has no stream to open.
  if (bridgePresent()) void ensureStream();
  return () => {
    set?.delete(h);
  };
}

// The shell keeps a window whose close was asked for (the window manager's close button) and
// sends its page this event; the page then destroys the window, hides it, or keeps it.
const CLOSE_REQUESTED = 'window://close-requested';
let closeHandler: (() => void) | null = null;

// Takes over this window's close requests until the returned function is called; without a
// handler a close request closes the window.
export function onCloseRequested(handler: () => void): () => void {
  closeHandler = handler;
  const off = listen(CLOSE_REQUESTED, () => handler());
  return () => {
    off();
    if (closeHandler === handler) closeHandler = null;
  };
}

// Resolves once the event stream is connected: events emitted before that are not seen.
export function eventsReady(): Promise<void> {
  return ensureStream();
}

// What the core hands the page at run time (outside addresses are settings of the program, not
// of the page's build); empty values outside the app.
export interface PageSettings {
  accountServiceBase: string;
}

export async function pageSettings(): Promise<PageSettings> {
  if (!bridgePresent()) return { accountServiceBase: '' };
  const response = await fetch('/page-settings', { headers: { 'X-Qel-Token': token } });
  if (!response.ok) throw new IpcError(await response.text(), response.status);
  const body = (await response.json()) as Partial<PageSettings> | null;
  return { accountServiceBase: typeof body?.accountServiceBase === 'string' ? body.accountServiceBase : '' };
}

// The address of a file the core keeps for the page (an attached note file), by its absolute
// path; the core serves only files from its own attachment folder.
export function assetUrl(path: string): string {
  return `/asset?path=${encodeURIComponent(path)}&token=${encodeURIComponent(token)}`;
}

// Whether this page runs in a window of the app (it was handed a window token), rather than
// in a plain browser tab.
export function bridgePresent(): boolean {
  return token !== '';
}
