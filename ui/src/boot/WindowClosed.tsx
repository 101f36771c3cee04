// A secondary window whose token the core withdrew (focus mode ended, the pane was closed) but
// that is still open, as a browser tab can be: its root is taken down, which stops every poll,
// clock and listener it ran, and a line says why the window is empty. The main window's token is
// refused only when the tab is from another data folder's program (or its kept address was
// removed): it says so and how to get back, and reloads by itself once a new address is pasted
// (ipc.ts). A window whose program has stopped keeps what it shows under a notice that says so;
// it loads itself again once the program answers (ipc.ts).
import { useEffect, useState, type ReactNode } from 'react';
import {
  bridgePresent, coreGone, eventsReady, onCoreGone, onWindowWithdrawn, WINDOW_CLOSED_MESSAGE, windowWithdrawn,
} from '../ipc';

export const TOKEN_REFUSED_TITLE = "Qel no longer accepts this window's address";
export const TOKEN_REFUSED_TEXT =
  'This tab is from another start of Qel. Paste the address Qel printed for its main window ' +
  '("Main window: http://127.0.0.1:…") into this tab, and the page reloads with it.';
export const CORE_GONE_TITLE = 'Qel is not running';
export const CORE_GONE_TEXT = 'Start Qel again: this page connects by itself as soon as it runs.';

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

function useCoreGone(): boolean {
  const [isGone, setGone] = useState(coreGone);
  useEffect(() => {
    if (coreGone()) setGone(true);
    return onCoreGone(() => setGone(true));
  }, []);
  return isGone;
}

// Over the window's last state while its program does not answer.
function CoreGoneNotice({ children }: { children: ReactNode }) {
  const isGone = useCoreGone();
  return (
    <>
      {children}
      {isGone && (
        <div role="alert" className="fixed inset-x-0 top-3 z-[2000] mx-auto w-fit max-w-[90vw] rounded-lg border border-[var(--warning)] bg-[var(--bg-raised)] px-4 py-2 text-sm text-[var(--text-primary)] shadow-lg">
          <span className="font-semibold">{CORE_GONE_TITLE}.</span> {CORE_GONE_TEXT}
        </div>
      )}
    </>
  );
}

export function MainWindowGuard({ children }: { children: ReactNode }) {
  if (!useWithdrawn()) return <CoreGoneNotice>{children}</CoreGoneNotice>;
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
  if (!closed) return <CoreGoneNotice>{children}</CoreGoneNotice>;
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
