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

// The held session as the list now gives it, so a window that keeps it learns that it ended.
function heldAsListed(held: SessionInfo | null, sessions: unknown): SessionInfo | null {
  if (held === null || held.ended_at != null || !Array.isArray(sessions)) return held;
  const listed = sessions.find((s): s is SessionInfo => typeof s === 'object' && s !== null && s.id === held.id);
  return listed?.ended_at != null ? { ...held, ended_at: listed.ended_at } : held;
}

// `keepLast`: when no session is open, hold on to the one found before (the window keeps showing
// the meeting that just ended, with its `ended_at` once the list carries it); otherwise the
// answer becomes null. A failed poll changes nothing.
export function useOpenSession(keepLast: boolean): SessionInfo | null {
  const [session, setSession] = useState<SessionInfo | null>(null);
  usePolling(async () => {
    const sessions = await invoke('get_sessions');
    const found = firstOpenSession(sessions);
    setSession((held) => {
      if (found === null) return keepLast ? heldAsListed(held, sessions) : null;
      return held?.id === found.id && held.started_at === found.started_at ? held : found;
    });
  }, SESSION_POLL_MS);
  return session;
}
