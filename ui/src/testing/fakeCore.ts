// A stand-in for the core behind `ipc.ts`, for Vitest. Tests install command handlers and push
// events; use it with
//   vi.mock('../ipc', async () => (await import('../testing/fakeCore')).ipcModule);
import { vi } from 'vitest';

type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export class IpcError extends Error {
  readonly status: number;
  constructor(message: string, status = 500) {
    super(message);
    this.name = 'IpcError';
    this.status = status;
  }
}

const handlers = new Map<string, Handler>();
const listeners = new Map<string, Set<(payload: unknown) => void>>();
let inShell = true;
let closeHandler: (() => void) | null = null;
let settings = { accountServiceBase: '' };
let withdrawn = false;
const withdrawnListeners = new Set<() => void>();

export const fakeCore = {
  install(table: Record<string, Handler>): void {
    for (const [name, h] of Object.entries(table)) handlers.set(name, h);
  },
  push(event: string, payload: unknown): void {
    for (const l of [...(listeners.get(event) ?? [])]) l(payload);
  },
  // The window manager's close button, as the shell reports it: the page's close handler
  // decides, or the window is destroyed when there is none.
  requestClose(): void {
    if (closeHandler) closeHandler();
    else void fakeCore.invoke('plugin:window|destroy').catch(() => undefined);
  },
  // What the core hands the page at run time (the account service's address).
  setPageSettings(next: Partial<typeof settings>): void {
    settings = { ...settings, ...next };
  },
  // Whether the page sees the app's bridge (false: a plain browser tab).
  setInsideShell(flag: boolean): void {
    inShell = flag;
  },
  // The core closing this window: its token is withdrawn, every later call answers 401.
  withdrawWindow(): void {
    if (withdrawn) return;
    withdrawn = true;
    for (const fn of [...withdrawnListeners]) fn();
  },
  // The arguments of every call of `command` so far, in order.
  calls(command: string): Record<string, unknown>[] {
    return fakeCore.invoke.mock.calls.filter(([name]) => name === command).map(([, args]) => args ?? {});
  },
  reset(): void {
    fakeCore.invoke.mockClear();
    handlers.clear();
    listeners.clear();
    inShell = true;
    closeHandler = null;
    settings = { accountServiceBase: '' };
    withdrawn = false;
    withdrawnListeners.clear();
  },
  invoke: vi.fn(async (command: string, args?: Record<string, unknown>) => {
    if (withdrawn) throw new IpcError('Missing or invalid window token', 401);
    const h = handlers.get(command);
    if (!h) throw new IpcError(`Unknown command: ${command}`, 404);
    try {
      return await h(args ?? {});
    } catch (err) {
      throw err instanceof IpcError ? err : new IpcError(err instanceof Error ? err.message : String(err));
    }
  }),
};

export const ipcModule = {
  IpcError,
  invoke: fakeCore.invoke,
  listen(event: string, handler: (payload: unknown) => void): () => void {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  },
  onCloseRequested(handler: () => void): () => void {
    closeHandler = handler;
    return () => {
      if (closeHandler === handler) closeHandler = null;
    };
  },
  eventsReady: async () => {},
  pageSettings: async () => ({ ...settings }),
  bridgePresent: () => inShell,
  assetUrl: (path: string) => `/asset?path=${encodeURIComponent(path)}&token=test`,
  WINDOW_CLOSED_MESSAGE: 'This window was closed by Qel.',
  windowWithdrawn: () => withdrawn,
  onWindowWithdrawn(fn: () => void): () => void {
    withdrawnListeners.add(fn);
    return () => {
      withdrawnListeners.delete(fn);
    };
  },
  CORE_GONE_MESSAGE: 'Qel is not running.',
  coreGone: () => false,
  onCoreGone: () => () => undefined,
};
