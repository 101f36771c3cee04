// The core's bridge stood in for the page benches in a browser: every command answers from the
// table a page sets, or null; events never come.
export class IpcError extends Error {
  readonly status = 500;
}

export const WINDOW_CLOSED_MESSAGE = 'This window was closed by Qel.';
export const answers: Record<string, () => unknown> = {};

export async function invoke(command: string): Promise<never> {
  return (answers[command]?.() ?? null) as never;
}

export const listen = () => () => undefined;
export const onCloseRequested = () => () => undefined;
export const onWindowWithdrawn = () => () => undefined;
export const windowWithdrawn = () => false;
export const bridgePresent = () => false;
export const eventsReady = () => Promise.resolve();
export const pageSettings = async () => ({});
export const assetUrl = (path: string) => path;
