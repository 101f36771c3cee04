import { act } from '@testing-library/react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMedia } from '../testing/media';
import { boot } from './boot';
import {
  installErrorHooks, presentationFor, showToast, TOAST_LIFETIME_MS, TOAST_STACK_ID, toastText,
} from './errorPresenter';
import { routeFor } from './routing';
import { installShellGuards, isInspectorKey } from './shellGuards';

const kSplash = '<main><div>Opening Qel...</div><div>Loading the local app shell.</div></main>';

function freshPage() {
  document.body.innerHTML = `<div id="root">${kSplash}</div>`;
  delete window.__QEL_REACT_BOOTED__;
}

// Every booted root is unmounted after its test: the app root keeps working (polls, timers)
// and would otherwise render after the file's environment is gone.
const booted: Root[] = [];
async function bootKept(...args: Parameters<typeof boot>) {
  const root = await boot(...args);
  if (root) booted.push(root);
}
afterEach(() => {
  act(() => {
    for (const root of booted.splice(0)) root.unmount();
  });
});

beforeEach(() => {
  freshPage();
  installMedia({});
});

describe('routing', () => {
  it.each([
    { view: null, root: 'app' },
    { view: 'floating', root: 'floating' },
    { view: 'hud-bar', root: 'hud-bar' },
    { view: 'hud-ctx', root: 'hud-ctx' },
    { view: 'hud-cards', root: 'hud-cards' },
    { view: 'settings', root: 'app' },
    { view: '', root: 'app' },
    { view: 'Floating', root: 'app' },
  ])('view $view draws $root', ({ view, root }) => {
    expect(routeFor(view)).toBe(root);
  });
});

describe('boot', () => {
  const roots = {
    floating: async () => () => <div data-testid="floating">floating</div>,
    'hud-bar': async () => () => <div>bar</div>,
    'hud-ctx': async () => () => <div>ctx</div>,
    'hud-cards': async () => () => <div>cards</div>,
  };

  it.each([
    { view: null, selector: 'main[aria-label]' },
    { view: 'nonsense', selector: 'main[aria-label]' },
    { view: 'floating', selector: '[data-testid="floating"]' },
  ])('view $view replaces the splash with its root and sets the flag', async ({ view, selector }) => {
    await act(() => bootKept(view, roots));
    expect(window.__QEL_REACT_BOOTED__).toBe(true);
    expect(document.body.textContent).not.toContain('Loading the local app shell');
    expect(document.querySelector(selector)).not.toBeNull();
  });

  it('shows the crash screen and stays unbooted when a window root fails to load', async () => {
    const failing = { ...roots, 'hud-cards': () => Promise.reject(new Error('chunk missing')) };
    await act(() => bootKept('hud-cards', failing));
    expect(window.__QEL_REACT_BOOTED__).toBeUndefined();
    expect(document.querySelector('h1')?.textContent).toBe('Qel could not finish opening');
    expect(document.querySelector('pre')?.textContent).toContain('chunk missing');
  });

  it('shows the crash screen when the first render throws', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const Broken = () => {
      throw new Error('render exploded');
    };
    // Outside act(), so React reports the failure the way it does in the page.
    const g = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    const saved = g.IS_REACT_ACT_ENVIRONMENT;
    g.IS_REACT_ACT_ENVIRONMENT = false;
    try {
      await bootKept('hud-bar', { ...roots, 'hud-bar': async () => Broken });
      await vi.waitFor(() => expect(document.querySelector('h1')).not.toBeNull());
    } finally {
      g.IS_REACT_ACT_ENVIRONMENT = saved;
    }
    expect(document.querySelector('h1')?.textContent).toBe('Qel could not finish opening');
    expect(document.querySelector('pre')?.textContent).toContain('render exploded');
  });
});

describe('error presenter', () => {
  let uninstall = () => {};
  afterEach(() => uninstall());
  it.each([
    { err: new Error('boom'), booted: false, want: 'crash' },
    { err: new Error('boom'), booted: true, want: 'toast' },
    { err: 'plain text', booted: true, want: 'toast' },
    { err: new Error('window.__TAURI__ unregisterListener failed'), booted: true, want: 'ignore' },
    { err: 'x._unlisten is not a function', booted: false, want: 'ignore' },
  ])('$err before/after boot ($booted) -> $want', ({ err, booted, want }) => {
    expect(presentationFor(err, booted)).toBe(want);
  });

  it.each([
    { err: new Error('Error: Error:  disk full'), want: 'disk full' },
    { err: new Error('Error:Error: x'), want: 'x' },
    { err: new Error('no prefix Error: here'), want: 'no prefix Error: here' },
    { err: 42, want: '42' },
    { err: { toString: () => 'custom reason' }, want: 'custom reason' },
  ])('toast text of $want', ({ err, want }) => {
    expect(toastText(err)).toBe(want);
  });

  it('replaces the splash with the crash screen before boot, also for a rejection', () => {
    uninstall = installErrorHooks();
    const e = new Event('unhandledrejection', { cancelable: true }) as Event & { reason: unknown };
    e.reason = new Error('early failure');
    window.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
    expect(document.body.textContent).not.toContain('Loading the local app shell');
    expect(document.querySelector('pre')?.textContent).toContain('early failure');
  });

  it('leaves an ignored error to the browser', () => {
    uninstall = installErrorHooks();
    const e = new ErrorEvent('error', { error: new Error('_unlisten failed'), cancelable: true });
    window.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(false);
    expect(document.body.textContent).toContain('Loading the local app shell');
  });

  describe('toasts', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it('stack newest last and each leaves on its own time or at a click', () => {
      const first = showToast(new Error('Error: first'));
      vi.advanceTimersByTime(1000);
      const second = showToast('second');
      const stack = document.getElementById(TOAST_STACK_ID)!;
      expect([...stack.children].map((c) => c.textContent)).toEqual(['first', 'second']);
      expect(first.getAttribute('role')).toBe('status');

      vi.advanceTimersByTime(TOAST_LIFETIME_MS - 1000 + 200);
      expect([...stack.children].map((c) => c.textContent)).toEqual(['second']);

      second.click();
      vi.advanceTimersByTime(199);
      expect(stack.children).toHaveLength(1);
      vi.advanceTimersByTime(1);
      expect(stack.children).toHaveLength(0);
      expect(document.querySelectorAll(`#${TOAST_STACK_ID}`)).toHaveLength(1);
    });
  });

  it('shows a toast after boot and keeps the page', () => {
    uninstall = installErrorHooks();
    window.__QEL_REACT_BOOTED__ = true;
    const e = new ErrorEvent('error', { message: 'late failure', cancelable: true });
    window.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
    expect(document.getElementById(TOAST_STACK_ID)?.textContent).toBe('late failure');
    expect(document.body.textContent).toContain('Loading the local app shell');
  });
});

describe('shell guards', () => {
  const k = (key: string, mods: Partial<Record<'metaKey' | 'altKey' | 'ctrlKey' | 'shiftKey', boolean>> = {}) => ({
    key, metaKey: false, altKey: false, ctrlKey: false, shiftKey: false, ...mods,
  });
  it.each([
    { e: k('F12'), want: true },
    { e: k('I', { metaKey: true, altKey: true }), want: true },
    { e: k('i', { metaKey: true, altKey: true }), want: true },
    { e: k('J', { ctrlKey: true, shiftKey: true }), want: true },
    { e: k('c', { ctrlKey: true, shiftKey: true }), want: true },
    { e: k('c', { ctrlKey: true }), want: false },
    { e: k('I', { ctrlKey: true, altKey: true }), want: false },
    { e: k('K', { ctrlKey: true, shiftKey: true }), want: false },
  ])('$e.key meta=$e.metaKey alt=$e.altKey ctrl=$e.ctrlKey shift=$e.shiftKey -> $want', ({ e, want }) => {
    expect(isInspectorKey(e)).toBe(want);
  });

  // Each test installs on a fresh target so listeners from one case cannot leak into another.
  function guarded(insideShell: boolean) {
    const add = vi.spyOn(window, 'addEventListener');
    installShellGuards(insideShell);
    const installed = add.mock.calls.map(([type, fn, opts]) => ({ type, fn, opts }));
    add.mockRestore();
    const target = new EventTarget();
    for (const { type, fn, opts } of installed) target.addEventListener(type, fn as EventListener, opts as AddEventListenerOptions);
    return { target, installed };
  }

  it('swallows the inspector keys and the context menu only inside the app', () => {
    const inside = guarded(true);
    expect(inside.installed.every((l) => (l.opts as AddEventListenerOptions).capture)).toBe(true);
    const f12 = new KeyboardEvent('keydown', { key: 'F12', cancelable: true });
    inside.target.dispatchEvent(f12);
    expect(f12.defaultPrevented).toBe(true);
    const menu = new MouseEvent('contextmenu', { cancelable: true });
    inside.target.dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);

    const browser = guarded(false);
    expect(browser.installed).toHaveLength(0);
  });
});
