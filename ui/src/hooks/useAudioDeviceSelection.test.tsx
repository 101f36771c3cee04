import { act, renderHook, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { AudioDevice } from '../ipc-types';
import { fakeCore } from '../testing/fakeCore';
import { resetPage } from '../testing/media';
import { initialDevice, LAST_DEVICE_KEY, useAudioDeviceSelection } from './useAudioDeviceSelection';

vi.mock('../ipc', async () => (await import('../testing/fakeCore')).ipcModule);

const usb: AudioDevice = { id: 'usb', name: 'USB Mic', is_default: false };
const builtIn: AudioDevice = { id: 'built-in', name: 'Built-in', is_default: true };

describe('initialDevice', () => {
  it.each([
    { name: 'stored and listed', devices: [builtIn, usb], stored: 'usb', want: 'usb' },
    { name: 'stored but gone: the default device', devices: [usb, builtIn], stored: 'old', want: 'built-in' },
    { name: 'gone, no default: the first device', devices: [usb], stored: 'old', want: 'usb' },
    { name: 'stored system default stays', devices: [builtIn, usb], stored: '', want: '' },
    { name: 'nothing stored, nothing listed', devices: [], stored: null, want: '' },
  ])('$name', ({ devices, stored, want }) => {
    expect(initialDevice(devices, stored)).toBe(want);
  });
});

describe('useAudioDeviceSelection', () => {
  beforeEach(() => {
    fakeCore.reset();
    resetPage();
  });

  it('replaces a stored device that is no longer listed and tells the core', async () => {
    localStorage.setItem(LAST_DEVICE_KEY, 'unplugged');
    fakeCore.install({ get_audio_devices: () => [usb, builtIn], set_audio_device: () => null });
    const { result } = renderHook(() => useAudioDeviceSelection());
    await waitFor(() => expect(result.current.selectedDeviceId).toBe('built-in'));
    expect(localStorage.getItem(LAST_DEVICE_KEY)).toBe('built-in');
    expect(fakeCore.calls('set_audio_device')).toEqual([{ deviceId: 'built-in' }]);
  });

  it('sends the system default as an empty id and ignores a refusal', async () => {
    fakeCore.install({
      get_audio_devices: () => [usb],
      set_audio_device: () => { throw new Error('Failed to set device'); },
    });
    const { result } = renderHook(() => useAudioDeviceSelection());
    await waitFor(() => expect(result.current.selectedDeviceId).toBe('usb'));
    act(() => result.current.selectDevice(''));
    expect(result.current.selectedDeviceId).toBe('');
    expect(localStorage.getItem(LAST_DEVICE_KEY)).toBe('');
    await waitFor(() => expect(fakeCore.calls('set_audio_device').at(-1)).toEqual({ deviceId: '' }));
  });

  it('keeps the load failure and chooses nothing', async () => {
    fakeCore.install({ get_audio_devices: () => { throw new Error('PulseAudio unreachable'); } });
    const { result } = renderHook(() => useAudioDeviceSelection());
    await waitFor(() => expect(result.current.error).toBe('PulseAudio unreachable'));
    expect(result.current.isLoading).toBe(false);
    expect(result.current.selectedDeviceId).toBeUndefined();
  });
});
