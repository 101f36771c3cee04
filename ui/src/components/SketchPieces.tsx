// Hand-drawn decorations of the first-run screens: a jittered frame, a wavy rule and a corner
// caption. Their wobble comes from fixed seeds, so they look the same on every render.
import { useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { sketchFramePath, sketchRulePath } from '../theme/sceneLayout';

export interface SketchFrameProps {
  children?: ReactNode;
  padding?: number;
  amp?: number;
  stroke?: string;
  strokeWidth?: number;
  seed?: number;
  fill?: string;
  className?: string;
  style?: CSSProperties;
}

export function SketchFrame({
  children, padding = 16, amp = 1.6, stroke = 'currentColor', strokeWidth = 1.4, seed = 7, fill = 'none', className, style,
}: SketchFrameProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ w: 0, h: 0 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => {
      const w = Math.round(el.offsetWidth);
      const h = Math.round(el.offsetHeight);
      setSize((s) => (s.w === w && s.h === h ? s : { w, h }));
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return (
    <div ref={ref} className={className} style={{ position: 'relative', padding, ...style }}>
      {size.w > 0 && size.h > 0 && (
        <svg aria-hidden width={size.w} height={size.h} style={{ position: 'absolute', inset: 0, pointerEvents: 'none' }}>
          <path
            d={sketchFramePath(size.w, size.h, amp, seed)}
            fill={fill}
            stroke={stroke}
            strokeWidth={strokeWidth}
            strokeLinecap="round"
            strokeLinejoin="round"
          />
        </svg>
      )}
      <div style={{ position: 'relative' }}>{children}</div>
    </div>
  );
}

export interface SketchRuleProps {
  width?: number;
  height?: number;
  amp?: number;
  stroke?: string;
  strokeWidth?: number;
  seed?: number;
  className?: string;
}

export function SketchRule({
  width = 240, height = 8, amp = 1.4, stroke = 'currentColor', strokeWidth = 1.3, seed = 3, className,
}: SketchRuleProps) {
  return (
    <svg aria-hidden width={width} height={height} viewBox={`0 0 ${width} ${height}`} className={className}>
      <path d={sketchRulePath(width, height, amp, seed)} fill="none" stroke={stroke} strokeWidth={strokeWidth} strokeLinecap="round" />
    </svg>
  );
}

export type Corner = 'tl' | 'tr' | 'bl' | 'br';

export function CornerLabel({ position, children }: { position: Corner; children: ReactNode }) {
  const style: CSSProperties = { position: 'absolute', color: 'var(--text-tertiary)' };
  if (position[0] === 't') style.top = 16;
  else style.bottom = 16;
  if (position[1] === 'l') style.left = 20;
  else style.right = 20;
  return (
    <div className="t-caption" style={style}>
      {children}
    </div>
  );
}
