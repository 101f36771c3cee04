// One poll: `fn` runs at once, then again `intervalMs` after each call settles, so a slow answer
// delays the next call instead of overlapping it. Stops on unmount or when disabled; the latest
// `fn` is read through a ref, so a new closure does not restart the timer; a new `restartKey`
// (the session shown, say) does, with a call at once. A window the core has closed polls no more.
import { useEffect, useRef } from 'react';
import { windowWithdrawn } from '../ipc';

export function usePolling(fn: () => unknown, intervalMs: number, enabled = true, restartKey?: unknown): void {
  const fnRef = useRef(fn);
  fnRef.current = fn;
  useEffect(() => {
    if (!enabled) return;
    let stopped = false;
    let timer: number | undefined;
    const tick = async () => {
      try {
        await fnRef.current();
      } catch {
        // The caller logs what it wants to; a failed call is simply retried next period.
      } finally {
        if (!stopped && !windowWithdrawn()) timer = window.setTimeout(tick, intervalMs);
      }
    };
    void tick();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [enabled, intervalMs, restartKey]);
}
