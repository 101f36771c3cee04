// A secondary window whose token the core withdrew (focus mode ended, the pane was closed) but
// that is still open, as a browser tab can be: its root is taken down, which stops every poll,
// clock and listener it ran, and a line says why the window is empty. The main window's token is
// refused only when the tab outlived the program's start that handed it out (a restart): it
// says so and how to get back, and reloads by itself once a new address is pasted (ipc.ts).
import { useEffect, useState, type ReactNode } from 'react';
import { bridgePresent, eventsReady, onWindowWithdrawn, WINDOW_CLOSED_MESSAGE, windowWithdrawn } from '../ipc';

export const TOKEN_REFUSED_TITLE = "Qel no longer accepts this window's address";
export const TOKEN_REFUSED_TEXT =
  'Qel was restarted, or this tab is from an earlier start. Paste the address Qel printed for its main window ' +
  '("Main window: http://127.0.0.1:…") into this tab, and the page reloads with it.';

function useWithdrawn(): boolean {
  const [closed, setClosed] = useState(windowWithdrawn);
  useEffect(() => {
    // The event stream carries the core's word that the window is closed, so it is opened even
    // by a root that listens to nothing else.
    if (bridgePresent()) void eventsReady();
    if (windowWithdrawn()) setClosed(true);
    return onWindowWithdrawn(() => setClosed(true));
  }, []);
  return closed;
}

export function MainWindowGuard({ children }: { children: ReactNode }) {
  if (!useWithdrawn()) return children;
  return (
    <main role="alert" className="grid min-h-screen place-items-center bg-[var(--bg-base)] p-8 text-[var(--text-primary)]">
      <div className="flex max-w-md flex-col gap-3 text-center">
        <h1 className="t-h2">{TOKEN_REFUSED_TITLE}</h1>
        <p className="text-sm text-[var(--text-secondary)]">{TOKEN_REFUSED_TEXT}</p>
      </div>
    </main>
  );
}

export function ClosableWindow({ children }: { children: ReactNode }) {
  const closed = useWithdrawn();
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
