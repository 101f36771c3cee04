// The secondary windows share nothing with the main window: each finds the meeting being
// recorded by polling the session list (newest first) for the first session not yet ended.
import { useState } from 'react';
import { invoke } from '../ipc';
import type { SessionInfo } from '../ipc-types';
import { usePolling } from './usePolling';

export const SESSION_POLL_MS = 5000;

export function firstOpenSession(sessions: unknown): SessionInfo | null {
  if (!Array.isArray(sessions)) return null;
  const open = sessions.find(
    (s): s is SessionInfo => typeof s === 'object' && s !== null && typeof s.id === 'string' && s.ended_at == null,
  );
  return open ?? null;
}

// `keepLast`: when no session is open, hold on to the one found before (the window keeps showing
// the meeting that just ended); otherwise the answer becomes null. A failed poll changes nothing.
export function useOpenSession(keepLast: boolean): SessionInfo | null {
  const [session, setSession] = useState<SessionInfo | null>(null);
  usePolling(async () => {
    const found = firstOpenSession(await invoke('get_sessions'));
    setSession((held) => {
      if (found === null) return keepLast ? held : null;
      return held?.id === found.id && held.started_at === found.started_at ? held : found;
    });
  }, SESSION_POLL_MS);
  return session;
}
