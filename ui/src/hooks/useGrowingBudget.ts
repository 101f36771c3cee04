import { useEffect, useState } from 'react';

// How much of a long list to draw: `first` at once, then `step` more in each idle moment until
// `total` is reached, so the first screen is drawn in one frame and the rest follows in the
// frames after it. A budget once reached is kept: a poll that answers the same list again does
// not start over. Without idle callbacks (an old engine, a test's DOM) a zero timeout stands in.
const kIdleTimeoutMs = 100;   // a busy page still gets its rows within a few frames

type Later = (run: () => void) => () => void;

const later: Later = (run) => {
  if (typeof window.requestIdleCallback === 'function') {
    const handle = window.requestIdleCallback(run, { timeout: kIdleTimeoutMs });
    return () => window.cancelIdleCallback(handle);
  }
  const handle = window.setTimeout(run, 0);
  return () => window.clearTimeout(handle);
};

export function useGrowingBudget(total: number, first: number, step: number): number {
  const [budget, setBudget] = useState(first);
  const done = budget >= total;
  useEffect(() => {
    if (done) return;
    return later(() => setBudget((b) => b + step));
  }, [budget, done, step]);
  return budget;
}
