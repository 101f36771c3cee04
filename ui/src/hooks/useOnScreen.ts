import { useEffect, useState, type RefObject } from 'react';

// Whether the element is in the viewport. Without an intersection observer it counts as on
// screen.
//
// One observer watches every element: a feed of a thousand figures once made a thousand. It is
// dropped with its last element, so a page (or a test) that replaces the observer class gets a
// new one.
type Report = (onScreen: boolean) => void;

let shared: { observer: IntersectionObserver; made: typeof IntersectionObserver } | null = null;
const watchers = new Map<Element, { reports: Set<Report>; last?: boolean }>();

function watch(el: Element, report: Report): () => void {
  if (shared && shared.made !== IntersectionObserver) {
    shared.observer.disconnect();
    watchers.clear();
    shared = null;
  }
  if (!shared) {
    const observer = new IntersectionObserver((entries) => {
      for (const e of entries) {
        const w = watchers.get(e.target);
        if (!w) continue;
        w.last = e.isIntersecting;
        for (const r of [...w.reports]) r(e.isIntersecting);
      }
    });
    shared = { observer, made: IntersectionObserver };
  }
  const { observer } = shared;
  let w = watchers.get(el);
  if (!w) {
    w = { reports: new Set() };
    watchers.set(el, w);
    observer.observe(el);
  } else if (w.last !== undefined) {
    report(w.last);   // observed already: its first report has been given
  }
  w.reports.add(report);
  return () => {
    const now = watchers.get(el);
    if (!now || !now.reports.delete(report) || now.reports.size > 0) return;
    watchers.delete(el);
    if (shared?.observer !== observer) return;
    observer.unobserve(el);
    if (watchers.size === 0) {
      observer.disconnect();
      shared = null;
    }
  };
}

export function useOnScreen(ref: RefObject<Element | null>): boolean {
  const [onScreen, setOnScreen] = useState(() => typeof IntersectionObserver === 'undefined');
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    return watch(el, setOnScreen);
  }, [ref]);
  return onScreen;
}
