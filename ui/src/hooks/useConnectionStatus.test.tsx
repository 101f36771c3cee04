import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../testing/fakeCore';
import { useConnectionStatus } from './useConnectionStatus';

vi.mock('../ipc', async () => (await import('../testing/fakeCore')).ipcModule);

describe('useConnectionStatus', () => {
  beforeEach(() => {
    fakeCore.reset();
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it('checks every 5 s and reads a failure as disconnected', async () => {
    let answer: () => unknown = () => true;
    fakeCore.install({ get_connection_status: () => answer() });
    const { result, unmount } = renderHook(() => useConnectionStatus());
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(result.current).toBe('connected');
    answer = () => { throw new Error('no helper'); };
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(result.current).toBe('disconnected');
    answer = () => 'true';
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(result.current).toBe('disconnected');
    expect(fakeCore.calls('get_connection_status')).toHaveLength(3);
    unmount();
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(fakeCore.calls('get_connection_status')).toHaveLength(3);
  });
});
