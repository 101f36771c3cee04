// The caption strip over the bottom of the live meeting view: one line of the newest committed
// words gliding left at a steady speed, and the provisional text below it.
//
// Motion stays off the layout path: word positions and widths are measured only after the word
// list changes, on resizes and once the fonts have loaded; the frame loop only moves a number
// toward a target and writes a transform.
import { useEffect, useLayoutEffect, useMemo, useRef } from 'react';
import { useReducedMotion } from '../../hooks/useReducedMotion';
import type { TranscriptSegment } from '../../ipc-types';
import { captionWords, glideStep } from './captionWords';

export const GLIDE_PX_PER_S = 120;
// A frame after a stall (a hidden tab, a long task) moves no further than a normal one.
export const FRAME_STEP_CAP_MS = 64;

export interface LiveCaptionsProps {
  rows: TranscriptSegment[];
  provisional: string;
}

interface Scroll {
  current: number;
  target: number;
  placed: boolean;
  firstKey: string | null;
  lefts: Map<number, number>;
}

export function LiveCaptions({ rows, provisional }: LiveCaptionsProps) {
  const words = useMemo(() => captionWords(rows), [rows]);
  const line = provisional.replace(/\s+/g, ' ').trim();
  const viewportRef = useRef<HTMLDivElement>(null);
  const stripRef = useRef<HTMLDivElement>(null);
  // Word keys to element numbers, for the component's life: a shown word keeps its element.
  const ids = useRef({ next: 0, byKey: new Map<string, number>() });
  const scroll = useRef<Scroll>({ current: 0, target: 0, placed: false, firstKey: null, lefts: new Map() });
  const reduced = useReducedMotion();
  const reducedRef = useRef(reduced);
  reducedRef.current = reduced;

  const idOf = (key: string): number => {
    const table = ids.current;
    let id = table.byKey.get(key);
    if (id === undefined) table.byKey.set(key, (id = table.next++));
    return id;
  };

  const shift = (offset: number) => {
    const strip = stripRef.current;
    if (strip) strip.style.transform = `translate3d(${-offset}px, 0, 0)`;
  };
  const measureTarget = () => {
    const strip = stripRef.current;
    const viewport = viewportRef.current;
    if (!strip || !viewport) return;
    scroll.current.target = Math.max(0, strip.scrollWidth - viewport.clientWidth);
  };

  useLayoutEffect(() => {
    const s = scroll.current;
    const strip = stripRef.current;
    if (words.length === 0 || !strip) {
      Object.assign(s, { current: 0, target: 0, placed: false, firstKey: null });
      s.lefts.clear();
      if (strip) strip.style.transform = '';
      return;
    }
    const firstKey = words[0].key;
    if (s.firstKey !== null && firstKey !== s.firstKey) {
      // Words fell off the front: the rest moved left by the room they took. Move the strip
      // back by as much, so what is on screen stays put.
      const left = s.lefts.get(idOf(firstKey));
      if (left !== undefined && left > 0) {
        s.current -= left;
        shift(s.current);
      }
    }
    s.lefts.clear();
    for (const el of strip.children) s.lefts.set(Number((el as HTMLElement).dataset.wordId), (el as HTMLElement).offsetLeft);
    s.firstKey = firstKey;
    measureTarget();
    if (!s.placed) {
      s.placed = true;
      s.current = s.target;
      shift(s.current);
    }
    // idOf and measureTarget read refs only.
  }, [words]);

  const shown = words.length > 0 || line !== '';
  useEffect(() => {
    if (!shown) return;
    let frame = 0;
    let last: number | null = null;
    const step = (now: number) => {
      const s = scroll.current;
      let next = s.current;
      if (reducedRef.current) next = s.target;
      else if (last !== null) next = glideStep(s.current, s.target, (Math.min(now - last, FRAME_STEP_CAP_MS) / 1000) * GLIDE_PX_PER_S);
      last = now;
      if (next !== s.current) {
        s.current = next;
        shift(next);
      }
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);

    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measureTarget);
    if (viewportRef.current) observer?.observe(viewportRef.current);
    if (stripRef.current) observer?.observe(stripRef.current);
    let live = true;
    void document.fonts?.ready.then(() => {
      if (live) measureTarget();
    });
    return () => {
      live = false;
      cancelAnimationFrame(frame);
      observer?.disconnect();
    };
  }, [shown]);

  if (!shown) return null;
  return (
    <div
      role="log"
      aria-live="polite"
      aria-label="Live captions"
      className="absolute right-6 bottom-3 left-6 z-10 rounded-xl border border-[var(--border-default)] px-4 py-1.5 shadow-lg backdrop-blur-[18px]"
      style={{ background: 'color-mix(in srgb, var(--bg-base) 88%, transparent)' }}
    >
      <div ref={viewportRef} className="overflow-hidden text-[15px] leading-[1.5] text-[var(--text-primary)]" style={{ height: 22.5 }}>
        {/* Positioned, so word offsets are measured from the strip itself. */}
        <div ref={stripRef} data-caption-strip className="relative inline-block whitespace-pre will-change-transform">
          {words.map((w) => {
            const id = idOf(w.key);
            return (
              <span key={id} data-word-id={id} className="caption-word">
                {w.text + ' '}
              </span>
            );
          })}
        </div>
      </div>
      <div
        data-caption-provisional
        className="overflow-hidden text-left text-[14px] leading-[1.5] whitespace-nowrap text-[var(--text-tertiary)] italic"
        style={{ height: 21 }}
      >
        {line}
      </div>
    </div>
  );
}
