// A main window whose token the core refuses (the tab outlived a restart): it says so instead of
// showing empty lists, and a new address pasted into the tab reloads the page with its token.
import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The bridge module reads the token from the address when it loads: each test loads it anew.
async function loadIpc(hash: string) {
  window.history.replaceState(null, '', `/${hash}`);
  window.sessionStorage.clear();
  vi.resetModules();
  const ipc = await import('../ipc');
  const guard = await import('./WindowClosed');
  return { ipc, guard };
}

// The event stream the guard opens; it never connects here.
class QuietEventSource {
  onmessage: unknown = null;
  addEventListener() {}
  close() {}
}

beforeEach(() => {
  vi.stubGlobal('fetch', vi.fn(async () => new Response('Unknown window token', { status: 401 })));
  vi.stubGlobal('EventSource', QuietEventSource);
});
afterEach(() => {
  vi.unstubAllGlobals();
  window.history.replaceState(null, '', '/');
});

describe('a refused main window token', () => {
  it('takes the app down and says how to get back', async () => {
    const { ipc, guard } = await loadIpc('#token=old');
    render(
      <guard.MainWindowGuard>
        <p>the app</p>
      </guard.MainWindowGuard>,
    );
    expect(screen.getByText('the app')).toBeTruthy();
    await act(async () => {
      await ipc.invoke('get_sessions').catch(() => undefined);
    });
    expect(screen.queryByText('the app')).toBeNull();
    expect(screen.getByRole('alert').textContent).toBe(`${guard.TOKEN_REFUSED_TITLE}${guard.TOKEN_REFUSED_TEXT}`);
    // Nothing more goes out with the refused token.
    await expect(ipc.invoke('get_sessions')).rejects.toThrow();
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it.each([
    { what: 'a new token', hash: '#token=new', reloads: true },
    { what: 'the same token', hash: '#token=old', reloads: false },
    { what: 'no token', hash: '#section', reloads: false },
    { what: 'an escaped token', hash: '#token=n%20w', reloads: true },
    { what: 'a malformed escape', hash: '#token=n%E0%A4%A', reloads: true },
  ])('reloads for an address with $what', async ({ hash, reloads }) => {
    const { ipc } = await loadIpc('#token=old');
    const reload = vi.fn();
    expect(ipc.reloadForNewToken(hash, 'old', reload)).toBe(reloads);
    expect(reload).toHaveBeenCalledTimes(reloads ? 1 : 0);
  });

  it('reads the token of a pasted address as the next load will', async () => {
    const { ipc } = await loadIpc('#token=a%2Bb&view=x');
    expect(ipc.fragmentToken(window.location.hash)).toBe('a+b');
    expect(ipc.bridgePresent()).toBe(true);
  });

  it('loads on an address whose token has a malformed escape, and sends it as written', async () => {
    const { ipc } = await loadIpc('#token=ab%zz');
    expect(ipc.fragmentToken(window.location.hash)).toBe('ab%zz');
    await ipc.invoke('get_sessions').catch(() => undefined);
    expect(JSON.stringify(vi.mocked(fetch).mock.calls[0])).toContain('ab%zz');
  });
});
