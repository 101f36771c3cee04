// A secondary window whose token the core withdrew (focus mode ended, the pane was closed) but
// that is still open, as a browser tab can be: its root is taken down, which stops every poll,
// clock and listener it ran, and a line says why the window is empty.
import { useEffect, useState, type ReactNode } from 'react';
import { bridgePresent, eventsReady, onWindowWithdrawn, WINDOW_CLOSED_MESSAGE, windowWithdrawn } from '../ipc';

export function ClosableWindow({ children }: { children: ReactNode }) {
  const [closed, setClosed] = useState(windowWithdrawn);
  useEffect(() => {
    // The event stream carries the core's word that the window is closed, so it is opened even
    // by a root that listens to nothing else.
    if (bridgePresent()) void eventsReady();
    if (windowWithdrawn()) setClosed(true);
    return onWindowWithdrawn(() => setClosed(true));
  }, []);
  if (!closed) return children;
  return (
    <div
      role="status"
      className="m-2 flex h-[calc(100vh-16px)] items-center justify-center rounded-[var(--radius-xl)] p-4 text-center text-sm"
      style={{ background: 'var(--paper-1, #0f1422)', color: 'var(--ink-2, #c8cfdc)' }}
    >
      {WINDOW_CLOSED_MESSAGE}
    </div>
  );
}
