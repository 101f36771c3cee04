import { useState } from 'react';
import { PRESENCE_EVENT, readPresenceMode, type PresenceMode } from '../theme/presence';
import { useWindowEvent } from './useWindowEvent';

// The stored presence mode, kept current by changes in this window and (through the storage
// event) in the app's other windows.
export function usePresenceMode(): PresenceMode {
  const [mode, setMode] = useState(readPresenceMode);
  useWindowEvent(PRESENCE_EVENT, () => setMode(readPresenceMode()));
  useWindowEvent('storage', () => setMode(readPresenceMode()));
  return mode;
}
