// Uncaught errors: before the page has booted they replace everything with a crash screen
// (there is nothing else to show), afterwards they become a toast and the page carries on.

export const BOOTED_FLAG = '__QEL_REACT_BOOTED__';

declare global {
  interface Window {
    __QEL_REACT_BOOTED__?: boolean;
  }
}

export function isBooted(): boolean {
  return window.__QEL_REACT_BOOTED__ === true;
}

export function errorText(err: unknown): string {
  if (err instanceof Error) return `${err.name}\n${err.message}\n${err.stack ?? ''}`;
  return String(err);
}

// The shell's event-unsubscription calls fail harmlessly when a window closes mid-call.
export function isIgnoredError(err: unknown): boolean {
  const text = errorText(err);
  return text.includes('unregisterListener') || text.includes('_unlisten');
}

export function toastText(err: unknown): string {
  const text = err instanceof Error ? err.message : String(err);
  return text.replace(/^(?:Error:\s*)+/, '');
}

function crashDetail(err: unknown): string {
  if (err instanceof Error) return err.stack || err.message;
  return String(err);
}

export function showCrashScreen(err: unknown): void {
  const root = document.getElementById('root');
  if (!root) return;
  const main = document.createElement('main');
  main.style.cssText =
    'min-height:100vh;padding:32px;box-sizing:border-box;background:#1f1815;color:#fff4df;' +
    'font-family:ui-sans-serif, system-ui, -apple-system, BlinkMacSystemFont, sans-serif';
  const h1 = document.createElement('h1');
  h1.textContent = 'Qel could not finish opening';
  h1.style.cssText = 'font-size:24px;margin:0 0 12px';
  const p = document.createElement('p');
  p.textContent = 'Something went wrong while Qel was starting up. The details below can help us fix it.';
  p.style.cssText = 'color:#dfc7ad;margin:0 0 20px';
  const pre = document.createElement('pre');
  pre.textContent = crashDetail(err);
  pre.style.cssText =
    'white-space:pre-wrap;overflow:auto;max-height:65vh;padding:16px;margin:0;' +
    'border:1px solid rgba(255, 244, 223, 0.2);border-radius:8px;background:rgba(255, 244, 223, 0.08);color:#fff4df';
  main.append(h1, p, pre);
  root.replaceChildren(main);
}

export const TOAST_STACK_ID = 'qel-toast-stack';
export const TOAST_LIFETIME_MS = 6000;
const kToastExitMs = 200;

function toastStack(): HTMLElement {
  const found = document.getElementById(TOAST_STACK_ID);
  if (found) return found;
  const stack = document.createElement('div');
  stack.id = TOAST_STACK_ID;
  stack.style.cssText =
    'position:fixed;bottom:24px;right:24px;z-index:2147483646;display:flex;flex-direction:column;gap:12px;' +
    'max-width:min(420px, calc(100vw - 48px));pointer-events:none';
  document.body.appendChild(stack);
  return stack;
}

export function showToast(err: unknown): HTMLElement {
  const toast = document.createElement('div');
  toast.setAttribute('role', 'status');
  toast.textContent = toastText(err);
  toast.style.cssText =
    'pointer-events:auto;padding:12px 14px;border-radius:10px;background:rgba(31, 24, 21, 0.96);color:#fff4df;' +
    'border:1px solid rgba(255, 200, 150, 0.35);box-shadow:0 8px 28px rgba(0, 0, 0, 0.35);' +
    'font:13px/1.45 ui-sans-serif, system-ui, -apple-system, BlinkMacSystemFont, sans-serif;' +
    'white-space:pre-wrap;overflow-wrap:anywhere;cursor:pointer;opacity:0;transform:translateY(8px);' +
    'transition:opacity 160ms ease, transform 160ms ease';
  toastStack().appendChild(toast);
  requestAnimationFrame(() => {
    toast.style.opacity = '1';
    toast.style.transform = 'translateY(0)';
  });
  let leaving = false;
  const leave = () => {
    if (leaving) return;
    leaving = true;
    window.clearTimeout(timer);
    toast.style.opacity = '0';
    toast.style.transform = 'translateY(8px)';
    window.setTimeout(() => toast.remove(), kToastExitMs);
  };
  const timer = window.setTimeout(leave, TOAST_LIFETIME_MS);
  toast.addEventListener('click', leave);
  return toast;
}

export type Presentation = 'ignore' | 'crash' | 'toast';

export function presentationFor(err: unknown, booted: boolean): Presentation {
  if (isIgnoredError(err)) return 'ignore';
  return booted ? 'toast' : 'crash';
}

// Returns whether the event's default handling should be suppressed.
export function presentError(err: unknown): boolean {
  const how = presentationFor(err, isBooted());
  if (how === 'ignore') return false;
  if (how === 'toast') showToast(err);
  else showCrashScreen(err);
  return true;
}

export function installErrorHooks(): () => void {
  const onError = (e: ErrorEvent) => {
    if (presentError(e.error ?? e.message)) e.preventDefault();
  };
  const onRejection = (e: PromiseRejectionEvent) => {
    if (presentError(e.reason)) e.preventDefault();
  };
  window.addEventListener('error', onError);
  window.addEventListener('unhandledrejection', onRejection);
  return () => {
    window.removeEventListener('error', onError);
    window.removeEventListener('unhandledrejection', onRejection);
  };
}
