// Placement of the scenes' many small things. Everything random-looking comes from one seeded
// generator with fixed seeds, so every render draws the same picture and nothing is stored.

export function seededRandom(seed: number): () => number {
  let state = seed;
  return () => {
    state = (state * 9301 + 49297) % 233280;
    return state / 233280;
  };
}

export interface Star { x: number; y: number; r: number; d: number }
export interface Flake { x: number; y: number; r: number; period: number; phase: number; variant: boolean }

// The star field: 90 stars, then 50 snowflakes from the same generator.
export function starField(): { stars: Star[]; flakes: Flake[] } {
  const r = seededRandom(17);
  const stars = Array.from({ length: 90 }, () => ({ x: r() * 800, y: r() * 340, r: r() * 1.2 + 0.3, d: r() * 5 }));
  const flakes = Array.from({ length: 50 }, () => ({
    x: r() * 820 - 10,
    y: r() * -100,
    r: r() * 1.4 + 0.5,
    period: r() * 7 + 5,
    phase: r() * 8,
    variant: r() > 0.5,
  }));
  return { stars, flakes };
}

export interface PineRow { count: number; base: number; min: number; max: number; seed: number }

export const PINE_ROWS: readonly PineRow[] = [
  { count: 40, base: 320, min: 30, max: 60, seed: 7 },
  { count: 28, base: 380, min: 50, max: 90, seed: 21 },
  { count: 18, base: 460, min: 80, max: 130, seed: 33 },
];

export function pineRow({ count, base, min, max, seed }: PineRow): { x: number; b: number; h: number }[] {
  const r = seededRandom(seed);
  return Array.from({ length: count }, (_, i) => {
    const x = (i / count) * 850 - 25 + r() * 40;
    const h = min + r() * (max - min);
    return { x, b: base, h };
  });
}

// A pine of height h standing at (x, b): three tiers, symmetric about x.
export function pinePoints(x: number, b: number, h: number): string {
  const left: [number, number][] = [
    [x, b], [x - 0.2 * h, b - 0.4 * h], [x - 0.1 * h, b - 0.4 * h],
    [x - 0.18 * h, b - 0.7 * h], [x - 0.08 * h, b - 0.7 * h], [x, b - h],
  ];
  const right = left.slice(1, -1).reverse().map(([px, py]) => [2 * x - px, py] as [number, number]);
  return [...left, ...right].map(([px, py]) => `${px.toFixed(1)},${py.toFixed(1)}`).join(' ');
}

export interface Leaf { x: number; y: number; period: number; phase: number }

export function forestLeaves(): Leaf[] {
  const r = seededRandom(41);
  return Array.from({ length: 12 }, () => ({ x: r() * 800 + 100, y: r() * 200 + 200, period: r() * 8 + 10, phase: r() * 4 }));
}

// A hand-drawn rectangle from (2, 2) to (w - 2, h - 2): each edge a jittered polyline with its
// own generator (seed + edge index, clockwise from the top).
export function sketchFramePath(w: number, h: number, amp: number, seed: number): string {
  const corners: [number, number][] = [[2, 2], [w - 2, 2], [w - 2, h - 2], [2, h - 2]];
  const parts: string[] = [];
  for (let k = 0; k < 4; k++) {
    const [ax, ay] = corners[k];
    const [bx, by] = corners[(k + 1) % 4];
    const r = seededRandom(seed + k);
    const len = Math.hypot(bx - ax, by - ay);
    const n = Math.max(8, Math.round(0.06 * len));
    const nx = len === 0 ? 0 : -(by - ay) / len;
    const ny = len === 0 ? 0 : (bx - ax) / len;
    let d = `M${ax.toFixed(2)} ${ay.toFixed(2)}`;
    for (let m = 1; m <= n; m++) {
      if (m === n) {
        d += ` L${bx.toFixed(2)} ${by.toFixed(2)}`;
        break;
      }
      const off = (r() - 0.5) * 2 * amp;
      const px = ax + (m / n) * (bx - ax) + nx * off;
      const py = ay + (m / n) * (by - ay) + ny * off;
      d += ` L${px.toFixed(2)} ${py.toFixed(2)}`;
    }
    parts.push(d);
  }
  return parts.join(' ');
}

// A hand-drawn horizontal line of 12 quadratic segments.
export function sketchRulePath(width: number, height: number, amp: number, seed: number): string {
  const r = seededRandom(seed);
  const mid = height / 2;
  const u = width / 12;
  let d = `M2 ${mid.toFixed(2)}`;
  for (let p = 1; p <= 12; p++) {
    const ex = p * u;
    const ey = mid + (r() - 0.5) * amp * 2;
    const cx = p * u - u / 2;
    const cy = mid + (r() - 0.5) * amp * 3;
    d += ` Q${cx.toFixed(2)} ${cy.toFixed(2)} ${ex.toFixed(2)} ${ey.toFixed(2)}`;
  }
  return d;
}
