// The animated landscape of each atmosphere: an 800 x 500 picture that covers its container.
// Motion is CSS keyframes (added to the head once); `paused` stops every animation in it.
import { createContext, useContext, useEffect, useId, type CSSProperties, type ReactNode } from 'react';
import { ATMOSPHERES, type AtmosphereId } from '../theme/atmospheres';
import { forestLeaves, PINE_ROWS, pinePoints, pineRow, starField } from '../theme/sceneLayout';
import { ensureSceneKeyframes } from '../theme/sceneKeyframes';

export interface AtmosphereSceneProps {
  id: AtmosphereId;
  paused?: boolean;
  viewBox?: string;
  className?: string;
  style?: CSSProperties;
}

// One animation; `origin` "center" turns about the element's own centre, or give view-box
// coordinates such as "500px 320px".
function anim(name: string, seconds: number, timing: string, delay = 0, origin = 'center'): CSSProperties {
  return {
    animation: `${name} ${seconds}s ${timing} ${delay}s infinite`,
    transformBox: origin === 'center' ? 'fill-box' : 'view-box',
    transformOrigin: origin,
  };
}

// Gradient and filter ids are made unique per scene: two scenes on one page must not share
// definitions, since a definition inside a hidden scene draws nothing for the other.
const SceneIdPrefix = createContext('atm');
const useSceneId = (name: string) => `${useContext(SceneIdPrefix)}-${name}`;

export function AtmosphereScene({ id, paused = false, viewBox = '0 0 800 500', className, style }: AtmosphereSceneProps) {
  useEffect(ensureSceneKeyframes, []);
  const Scene = SCENES[id];
  const prefix = `atm${useId().replace(/[^a-zA-Z0-9]/g, '')}`;
  return (
    <svg
      aria-hidden
      viewBox={viewBox}
      preserveAspectRatio="xMidYMid slice"
      className={className}
      style={{ width: '100%', height: '100%', display: 'block', ...style }}
      data-atmosphere-scene={id}
      data-paused={paused ? 'true' : undefined}
    >
      <SceneIdPrefix.Provider value={prefix}>
        <Scene />
      </SceneIdPrefix.Provider>
    </svg>
  );
}

function Sky({ name, stops }: { name: string; stops: [string, string][] }) {
  const id = useSceneId(name);
  return (
    <>
      <defs>
        <linearGradient id={id} x1="0" y1="0" x2="0" y2="1">
          {stops.map(([offset, color]) => <stop key={offset} offset={offset} stopColor={color} />)}
        </linearGradient>
      </defs>
      <rect width="800" height="500" fill={`url(#${id})`} />
    </>
  );
}

function Blur({ name, deviation }: { name: string; deviation: number }) {
  const id = useSceneId(name);
  return (
    <defs>
      <filter id={id} x="-20%" y="-20%" width="140%" height="140%">
        <feGaussianBlur stdDeviation={deviation} />
      </filter>
    </defs>
  );
}

function Ridges({ colors, snow }: { colors: string[]; snow?: string }) {
  const ridges = [
    'M0 330 L90 250 L160 300 L260 210 L350 290 L430 240 L520 300 L610 220 L700 280 L800 240 L800 500 L0 500 Z',
    'M0 380 L120 300 L210 350 L320 280 L420 360 L540 290 L650 350 L760 300 L800 320 L800 500 L0 500 Z',
    'M0 430 L140 370 L260 420 L380 360 L500 430 L640 380 L800 420 L800 500 L0 500 Z',
  ];
  const caps = ['M250 219 L260 210 L270 219 Z', 'M602 228 L610 220 L618 228 Z', 'M312 287 L320 280 L328 287 Z'];
  return (
    <>
      {ridges.map((d, i) => <path key={d} d={d} fill={colors[i]} />)}
      {snow && caps.map((d) => <path key={d} d={d} fill={snow} />)}
    </>
  );
}

function Cloud({ y, scale, style }: { y: number; scale: number; style: CSSProperties }) {
  return (
    <g style={style}>
      <ellipse cx={0} cy={y} rx={60 * scale} ry={6 * scale} fill="#ffffff" opacity={0.35} />
    </g>
  );
}

const aurora = ATMOSPHERES.aurora.base;
const kAuroraStars: [number, number, number, number][] = [
  [120, 40, 1.2, 0], [280, 80, 0.8, 1.4], [450, 30, 1, 2.8], [600, 90, 0.9, 0.7], [720, 50, 1.1, 2.1],
  [60, 140, 0.7, 1.8], [340, 160, 0.6, 3.2], [520, 130, 1, 4], [680, 180, 0.8, 2.5], [150, 220, 0.7, 1.2],
];

function AuroraScene() {
  const blur = `url(#${useSceneId('atm-aurora-blur')})`;
  return (
    <>
      <Sky name="atm-aurora-sky" stops={[['0', aurora.paper0], ['0.6', aurora.paper2], ['1', aurora.paper3]]} />
      {kAuroraStars.map(([x, y, r, d]) => (
        <circle key={`${x},${y}`} cx={x} cy={y} r={r} fill={aurora.ink1} style={anim('atm-twinkle', 3 + d, 'ease-in-out', d)} />
      ))}
      <Blur name="atm-aurora-blur" deviation={18} />
      <g filter={blur} style={anim('atm-aur-curtain', 14, 'ease-in-out')}>
        <path d="M100 60 Q300 20 500 80 T800 60 L780 200 Q520 160 300 210 T80 190 Z" fill="#5fe0a0" style={anim('atm-aur-a', 9, 'ease-in-out')} />
        <path d="M200 90 Q380 40 560 110 T820 90 L800 210 Q600 180 380 230 T180 200 Z" fill="#a07ec8" style={anim('atm-aur-b', 12, 'ease-in-out')} />
        <path d="M40 120 Q260 80 460 140 T780 120 L760 230 Q540 200 320 250 T40 220 Z" fill="#5fc0e0" style={anim('atm-aur-c', 16, 'ease-in-out')} />
      </g>
      <Ridges colors={[aurora.paper3, aurora.paper2, aurora.paper1]} snow={aurora.ink1} />
    </>
  );
}

const ocean = ATMOSPHERES.ocean.base;

function OceanScene() {
  return (
    <>
      <Sky name="atm-ocean-sky" stops={[['0', ocean.paper1], ['0.45', ocean.paper3], ['0.56', '#b88a7a']]} />
      <Cloud y={90} scale={1.2} style={anim('atm-cloud', 70, 'linear')} />
      <Cloud y={140} scale={0.9} style={anim('atm-cloud', 90, 'linear', -30)} />
      <path d="M0 60 q6 -6 12 0 q6 -6 12 0" stroke={ocean.ink2} strokeWidth={1.4} fill="none" style={anim('atm-gull', 28, 'linear', 0, '0px 0px')} />
      <circle cx={540} cy={270} r={48} fill={ocean.accent} opacity={0.5} style={anim('atm-sun-glow', 5, 'ease-in-out')} />
      <circle cx={540} cy={270} r={24} fill={ocean.accentHover} />
      <path d="M0 270 L0 200 L60 190 L110 230 L150 270 Z" fill={ocean.paper2} />
      <path d="M680 270 L700 210 L760 190 L800 200 L800 270 Z" fill={ocean.paper2} />
      <rect y={270} width={800} height={230} fill={ocean.paper0} />
      {[[290, 30, 2.5, 0], [310, 44, 3, -0.5], [332, 58, 3.5, -1], [356, 74, 4, -1.5]].map(([y, w, s, d]) => (
        <rect key={y} x={540 - w / 2} y={y} width={w} height={3} rx={1.5} fill={ocean.accent} style={anim('atm-shimmer', s, 'ease-in-out', d)} />
      ))}
      {[[320, 'atm-wave-a', 5, 0], [360, 'atm-wave-b', 6, 0], [400, 'atm-wave-a', 7, -1], [450, 'atm-wave-b', 8, -2]].map(([y, name, s, d]) => (
        <path key={y} d={`M-40 ${y} q50 -6 100 0 t100 0 t100 0 t100 0 t100 0 t100 0 t100 0 t100 0 t100 0`} stroke={ocean.ink3} strokeOpacity={0.35} fill="none" style={anim(name as string, s as number, 'ease-in-out', d as number, '0px 0px')} />
      ))}
      <path d="M40 500 L70 440 L130 430 L170 500 Z" fill={ocean.paper1} />
      <path d="M640 500 L690 455 L740 450 L780 500 Z" fill={ocean.paper1} />
    </>
  );
}

const desert = ATMOSPHERES.desert.base;

function DesertScene() {
  const haze = `url(#${useSceneId('atm-desert-haze')})`;
  return (
    <>
      <Sky name="atm-desert-sky" stops={[['0', '#f3c8a0'], ['0.5', desert.paper3], ['1', desert.paper1]]} />
      <Cloud y={80} scale={1} style={anim('atm-cloud', 80, 'linear')} />
      <Cloud y={130} scale={0.8} style={anim('atm-cloud', 110, 'linear', -40)} />
      <g style={anim('atm-rays', 14, 'ease-in-out', 0, '500px 320px')}>
        {Array.from({ length: 12 }, (_, i) => (
          <line key={i} x1={500} y1={320} x2={500} y2={120} stroke={desert.accent} strokeOpacity={0.5} strokeWidth={3} transform={`rotate(${(i / 12) * 360} 500 320)`} />
        ))}
      </g>
      <circle cx={500} cy={320} r={80} fill={desert.accentHover} opacity={0.35} style={anim('atm-sun-glow', 6, 'ease-in-out')} />
      <circle cx={500} cy={320} r={32} fill={desert.accent} />
      <g style={anim('atm-cloud', 50, 'linear', -20, '0px 0px')}>
        {[[120, 100], [140, 110], [160, 96]].map(([x, y]) => (
          <path key={x} d={`M${x} ${y} q5 -5 10 0 q5 -5 10 0`} stroke={desert.ink1} strokeWidth={1.3} fill="none" />
        ))}
      </g>
      <Blur name="atm-desert-haze" deviation={2} />
      <rect y={300} width={800} height={24} fill={desert.paper3} opacity={0.5} filter={haze} style={anim('atm-haze', 4, 'ease-in-out')} />
      <path d="M0 340 Q200 300 400 340 T800 330 L800 500 L0 500 Z" fill={desert.paperEdge} />
      <path d="M0 380 Q250 340 450 385 T800 370 L800 500 L0 500 Z" fill={desert.paper0} />
      <path d="M0 420 Q200 390 420 425 T800 410 L800 500 L0 500 Z" fill={desert.rust} />
      <path d="M0 460 Q300 430 520 462 T800 450 L800 500 L0 500 Z" fill={desert.ink3} />
      <path d="M60 440 q80 -8 160 0" stroke={desert.paper3} strokeOpacity={0.6} fill="none" style={anim('atm-wave-a', 12, 'ease-in-out', 0, '0px 0px')} />
      <path d="M420 475 q90 -8 180 0" stroke={desert.paper3} strokeOpacity={0.6} fill="none" style={anim('atm-wave-b', 14, 'ease-in-out', 0, '0px 0px')} />
    </>
  );
}

const star = ATMOSPHERES.star.base;

function StarScene() {
  const { stars, flakes } = starField();
  return (
    <>
      <Sky name="atm-star-sky" stops={[['0', star.paper0], ['0.7', star.paper2], ['1', star.paper3]]} />
      {stars.map((s, i) => (
        <circle key={i} cx={s.x} cy={s.y} r={s.r} fill={star.ink1} style={anim('atm-twinkle', 3 + s.d, 'ease-in-out', s.d)} />
      ))}
      <circle cx={600} cy={90} r={20} fill={star.accent} opacity={0.3} style={anim('atm-sun-glow', 4, 'ease-in-out')} />
      <g style={anim('atm-twinkle2', 3, 'ease-in-out', 0, '600px 90px')}>
        <path d="M600 76 L600 104 M586 90 L614 90" stroke={star.accent} strokeWidth={1.2} />
      </g>
      <line x1={700} y1={40} x2={730} y2={25} stroke={star.accent} strokeWidth={1.2} style={anim('atm-shoot', 11, 'ease-out', 0, '0px 0px')} />
      <line x1={450} y1={60} x2={480} y2={45} stroke={star.accent} strokeWidth={1} style={anim('atm-shoot', 17, 'ease-out', -8, '0px 0px')} />
      <Ridges colors={[star.paper3, star.paper2, star.paper1]} snow={star.ink2} />
      {flakes.map((f, i) => (
        <circle
          key={i}
          cx={f.x}
          cy={f.y}
          r={f.r}
          fill={star.ink1}
          style={anim(f.variant ? 'atm-snowfall-2' : 'atm-snowfall', f.period, 'linear', -f.phase, '0px 0px')}
        />
      ))}
    </>
  );
}

const forest = ATMOSPHERES.forest.base;
const kMist: [string, number][] = [['atm-mist-a', 18], ['atm-mist-b', 14], ['atm-mist-c', 11]];

function ForestScene() {
  const mist = `url(#${useSceneId('atm-forest-mist')})`;
  const rowColors = [forest.ink4, forest.ink3, forest.ink1];
  return (
    <>
      <Sky name="atm-forest-sky" stops={[['0', forest.paper3], ['1', forest.paper1]]} />
      <Blur name="atm-forest-mist" deviation={6} />
      {PINE_ROWS.map((row, k) => (
        <g key={row.seed}>
          {pineRow(row).map((t, i) => <polygon key={i} points={pinePoints(t.x, t.b, t.h)} fill={rowColors[k]} />)}
          <rect x={-150} y={row.base - 20} width={1100} height={34} fill={forest.paper3} opacity={0.55} filter={mist} style={anim(kMist[k][0], kMist[k][1], 'linear', 0, '0px 0px')} />
        </g>
      ))}
      {forestLeaves().map((l, i) => (
        <rect key={i} x={l.x} y={l.y} width={3} height={6} rx={1.5} fill={forest.rust} style={anim('atm-leaf', l.period, 'linear', -l.phase, `${l.x}px ${l.y}px`)} />
      ))}
    </>
  );
}

const SCENES: Record<AtmosphereId, () => ReactNode> = {
  aurora: AuroraScene,
  ocean: OceanScene,
  desert: DesertScene,
  star: StarScene,
  forest: ForestScene,
};
