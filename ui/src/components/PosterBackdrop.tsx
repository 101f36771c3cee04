// The welcome poster's still landscape: a mood gradient, ridges, pines, stars and film grain.
// Nothing in it moves.
import { useId, type ReactNode } from 'react';

export type PosterMood = 'dusk' | 'night' | 'storm';

const kMoods: Record<PosterMood, [string, string, string]> = {
  dusk: ['#3a4860', '#5a4a3a', '#8a4a28'],
  night: ['#0e1a2e', '#1a2a48', '#2a4868'],
  storm: ['#2a323e', '#404a5a', '#5e6878'],
};

// Three-tier pine standing at (x, 600).
function posterPine(x: number, h: number): string {
  const b = 600;
  const w = h * 0.28;
  const pts: [number, number][] = [
    [x - w, b], [x - w * 0.45, b - h * 0.38], [x - w * 0.75, b - h * 0.38], [x - w * 0.3, b - h * 0.68],
    [x - w * 0.5, b - h * 0.68], [x, b - h],
    [x + w * 0.5, b - h * 0.68], [x + w * 0.3, b - h * 0.68], [x + w * 0.75, b - h * 0.38], [x + w * 0.45, b - h * 0.38], [x + w, b],
  ];
  return pts.map(([px, py]) => `${px.toFixed(1)},${py.toFixed(1)}`).join(' ');
}

export function PosterBackdrop({ mood = 'night', children }: { mood?: PosterMood; children?: ReactNode }) {
  const [top, mid, bottom] = kMoods[mood];
  const campfire = mood !== 'storm';
  // Filter ids unique per poster, so two posters never share (or lose) a definition.
  const uid = `poster${useId().replace(/[^a-zA-Z0-9]/g, '')}`;
  return (
    <div style={{ position: 'relative', width: '100%', height: '100%', overflow: 'hidden' }}>
      <div aria-hidden style={{ position: 'absolute', inset: 0, background: `linear-gradient(180deg, ${top} 0%, ${mid} 55%, ${bottom} 100%)` }} />
      {mood === 'night' && (
        <div
          aria-hidden
          style={{
            position: 'absolute', inset: 0, mixBlendMode: 'screen',
            background: 'radial-gradient(40% 30% at 30% 8%, #7be3a833, transparent 70%), radial-gradient(35% 28% at 72% 6%, #a07ec833, transparent 70%)',
          }}
        />
      )}
      <div
        aria-hidden
        style={{
          position: 'absolute', inset: 0,
          background: 'radial-gradient(45% 40% at 0% 100%, #0009, transparent 70%), radial-gradient(45% 40% at 100% 100%, #0009, transparent 70%)',
        }}
      />
      <svg aria-hidden viewBox="0 0 1000 600" preserveAspectRatio="xMidYMax slice" style={{ position: 'absolute', inset: 0, width: '100%', height: '100%' }}>
        <defs>
          <filter id={`${uid}-ridge`}><feGaussianBlur stdDeviation={2.5} /></filter>
          {/* The fire is a glow, not a disc: flat circles read as an orange blot over the text. */}
          <filter id={`${uid}-glow`} x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation={16} /></filter>
          <filter id={`${uid}-grain`}>
            <feTurbulence type="fractalNoise" baseFrequency={0.9} numOctaves={2} seed={3} />
            <feColorMatrix values="0 0 0 0 1  0 0 0 0 1  0 0 0 0 1  0 0 0 0.08 0" />
          </filter>
        </defs>
        <path d="M0 420 L160 330 L300 390 L470 300 L640 380 L820 310 L1000 370 L1000 600 L0 600 Z" fill={mid} opacity={0.8} filter={`url(#${uid}-ridge)`} />
        <path d="M0 480 L200 410 L380 460 L560 400 L760 450 L1000 420 L1000 600 L0 600 Z" fill={top} opacity={0.9} filter={`url(#${uid}-ridge)`} />
        {Array.from({ length: 28 }, (_, i) => (
          <polygon key={`p${i}`} points={posterPine(36 * i + 6 * (i % 3), 60 + ((17 * i) % 80))} fill="#0b0f14" />
        ))}
        <rect y={585} width={1000} height={15} fill="#0b0f14" />
        {Array.from({ length: 60 }, (_, i) => (
          <circle key={`s${i}`} cx={(137 * i) % 1000} cy={(79 * i) % 600} r={i % 4 === 0 ? 1.4 : 0.8} fill="#fff" opacity={0.15 + 0.08 * (i % 5)} />
        ))}
        {campfire && (
          <g>
            <circle cx={200} cy={500} r={80} fill="#ff8a3c" opacity={0.35} filter={`url(#${uid}-glow)`} />
            <circle cx={200} cy={500} r={30} fill="#ffa24c" opacity={0.6} filter={`url(#${uid}-glow)`} />
            <circle cx={200} cy={500} r={6} fill="#ffe2a8" />
          </g>
        )}
        <rect width={1000} height={600} filter={`url(#${uid}-grain)`} opacity={0.6} />
      </svg>
      <div aria-hidden style={{ position: 'absolute', inset: 0, boxShadow: 'inset 0 0 120px #000a' }} />
      <div style={{ position: 'relative', height: '100%' }}>{children}</div>
    </div>
  );
}
