// Whether the core reports its connection as up, checked at mount and every 5 s for the status
// bar. Anything but a plain true, a failure included, reads as disconnected.
import { useEffect, useState } from 'react';
import { invoke } from '../ipc';

export const CONNECTION_CHECK_MS = 5000;
export type ConnectionStatus = 'connected' | 'disconnected';

export function useConnectionStatus(): ConnectionStatus {
  const [status, setStatus] = useState<ConnectionStatus>('disconnected');
  useEffect(() => {
    let stopped = false;
    let timer: number | undefined;
    const check = async () => {
      const up = await invoke('get_connection_status').then((v) => v === true).catch(() => false);
      if (stopped) return;
      setStatus(up ? 'connected' : 'disconnected');
      timer = window.setTimeout(() => void check(), CONNECTION_CHECK_MS);
    };
    void check();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, []);
  return status;
}
