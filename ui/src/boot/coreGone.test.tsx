// A window whose program has stopped: the first call that cannot reach it puts a notice over the
// page, later calls send nothing, one probe asks with growing pauses, and the first answer loads
// the page again.
import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

async function loadIpc() {
  window.sessionStorage.clear();
  vi.resetModules();
  return { ipc: await import('../ipc'), guard: await import('./WindowClosed') };
}

class QuietEventSource {
  static OPEN = 1;
  readyState = 0;
  onmessage: unknown = null;
  addEventListener() {}
  close() {}
}

let up = false;
const reload = vi.fn();

beforeEach(() => {
  up = false;
  reload.mockClear();
  vi.useFakeTimers();
  vi.stubGlobal('fetch', vi.fn(async () => {
    if (!up) throw new TypeError('Failed to fetch');
    return new Response('true', { status: 200 });
  }));
  vi.stubGlobal('EventSource', QuietEventSource);
  window.history.replaceState(null, '', '/#token=t');
  // The spread is taken now: the page's address, with its token, and a reload to count.
  vi.spyOn(window, 'location', 'get').mockReturnValue({ ...window.location, reload } as Location);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  window.history.replaceState(null, '', '/');
});

describe('a window whose program has stopped', () => {
  it('takes one call that could not get through for no stop when the core answers the next', async () => {
    const { ipc, guard } = await loadIpc();
    render(
      <guard.MainWindowGuard>
        <p>the app</p>
      </guard.MainWindowGuard>,
    );
    let calls = 0;
    vi.mocked(fetch).mockImplementation(async () => {
      calls += 1;
      if (calls === 1) throw new TypeError('Failed to fetch');
      return new Response('true', { status: 200 });
    });
    await act(async () => {
      await ipc.invoke('get_sessions').catch(() => undefined);
    });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(await ipc.invoke('get_connection_status')).toBe(true);
    expect(ipc.coreGone()).toBe(false);
  });

  it('waits 1, 2, 4 ... seconds between probes, never more than 30', async () => {
    const { ipc } = await loadIpc();
    expect([0, 1, 2, 3, 4, 5, 6, 40].map(ipc.probeDelay)).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });

  it('says so over the page, sends nothing but its probes, and loads again once the program answers', async () => {
    const { ipc, guard } = await loadIpc();
    render(
      <guard.MainWindowGuard>
        <p>the app</p>
      </guard.MainWindowGuard>,
    );
    await act(async () => {
      await ipc.invoke('get_sessions').catch(() => undefined);
    });
    expect(screen.getByText('the app')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe(`${guard.CORE_GONE_TITLE}. ${guard.CORE_GONE_TEXT}`);
    await expect(ipc.invoke('get_sessions')).rejects.toThrow(ipc.CORE_GONE_MESSAGE);
    // The failed call and the question that confirmed it.
    expect(fetch).toHaveBeenCalledTimes(2);

    // Probes after 1 s and then 2 s more; nothing else goes out.
    await act(() => vi.advanceTimersByTimeAsync(999));
    expect(fetch).toHaveBeenCalledTimes(2);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(fetch).toHaveBeenCalledTimes(3);
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(fetch).toHaveBeenCalledTimes(4);
    expect(reload).not.toHaveBeenCalled();

    up = true;
    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(fetch).toHaveBeenCalledTimes(5);
    expect(reload).toHaveBeenCalledTimes(1);
  });
});
