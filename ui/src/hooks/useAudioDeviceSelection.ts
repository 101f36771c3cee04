// The microphone choice, held by the root app for the live meeting view and for every start:
// the input devices the core lists, the chosen id ("" is the system default) and the last
// choice kept in local storage across runs.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../ipc';
import type { AudioDevice } from '../ipc-types';
import { readStored, writeStored } from '../theme/storage';
import { logFailed } from '../logFailed';

export const LAST_DEVICE_KEY = 'lastAudioDeviceId';

export interface AudioDeviceSelection {
  devices: AudioDevice[];
  // Undefined until the first load has chosen.
  selectedDeviceId: string | undefined;
  isLoading: boolean;
  error: string | null;
  refreshDevices(): Promise<void>;
  selectDevice(id: string): void;
}

// The stored choice while it is the default or still listed; else the default device, the
// first device, or the system default.
export function initialDevice(devices: AudioDevice[], stored: string | null): string {
  if (stored !== null && (stored === '' || devices.some((d) => d.id === stored))) return stored;
  return (devices.find((d) => d.is_default) ?? devices[0])?.id ?? '';
}

// The core takes the choice for the next capture; a refusal changes nothing on screen.
function tellCore(deviceId: string) {
  invoke('set_audio_device', { deviceId }).catch(logFailed('set_audio_device'));
}

export function useAudioDeviceSelection(): AudioDeviceSelection {
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [selectedDeviceId, setSelected] = useState<string | undefined>(undefined);
  const [isLoading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const selectedRef = useRef<string | undefined>(undefined);

  const selectDevice = useCallback((id: string) => {
    selectedRef.current = id;
    setSelected(id);
    writeStored(LAST_DEVICE_KEY, id);
    tellCore(id);
  }, []);

  const refreshDevices = useCallback(async () => {
    setLoading(true);
    try {
      const list = await invoke('get_audio_devices');
      const listed = Array.isArray(list) ? list : [];
      setDevices(listed);
      setError(null);
      if (selectedRef.current === undefined) selectDevice(initialDevice(listed, readStored(LAST_DEVICE_KEY)));
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      setLoading(false);
    }
  }, [selectDevice]);

  useEffect(() => {
    void refreshDevices();
  }, [refreshDevices]);

  return { devices, selectedDeviceId, isLoading, error, refreshDevices, selectDevice };
}
