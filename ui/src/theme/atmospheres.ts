// The five atmospheres: a named palette for each light/dark mode, and the CSS variables a
// palette sets on the document root. Views never read a palette; they use the variables.

export type ResolvedMode = 'light' | 'dark';
export type AtmosphereId = 'aurora' | 'ocean' | 'desert' | 'star' | 'forest';

export const ATMOSPHERE_IDS: readonly AtmosphereId[] = ['aurora', 'ocean', 'desert', 'star', 'forest'];

export interface Palette {
  paper0: string;
  paper1: string;
  paper2: string;
  paper3: string;
  paperEdge: string;
  ink1: string;
  ink2: string;
  ink3: string;
  ink4: string;
  accent: string;
  accentHover: string;
  accentMuted: string;
  ember: string;
  moss: string;
  indigo: string;
  rust: string;
  sky: string;
  isDark: boolean;
  label: string;
}

export interface Atmosphere {
  id: AtmosphereId;
  name: string;
  tagline: string;
  baseMode: ResolvedMode;
  base: Palette;
  opposite: Palette;
}

type Papers = [string, string, string, string, string];
type Inks = [string, string, string, string];
type Accents = [string, string, string];
type Signals = [string, string, string, string, string];

function palette(mode: ResolvedMode, label: string, p: Papers, i: Inks, a: Accents, s: Signals): Palette {
  return {
    paper0: p[0], paper1: p[1], paper2: p[2], paper3: p[3], paperEdge: p[4],
    ink1: i[0], ink2: i[1], ink3: i[2], ink4: i[3],
    accent: a[0], accentHover: a[1], accentMuted: a[2],
    ember: s[0], moss: s[1], indigo: s[2], rust: s[3], sky: s[4],
    isDark: mode === 'dark',
    label,
  };
}

function atmosphere(
  id: AtmosphereId, name: string, tagline: string, baseMode: ResolvedMode,
  base: { label: string; papers: Papers; inks: Inks; accents: Accents; signals: Signals },
  opposite: { label: string; papers: Papers; inks: Inks; accents: Accents },
): Atmosphere {
  const other: ResolvedMode = baseMode === 'dark' ? 'light' : 'dark';
  return {
    id, name, tagline, baseMode,
    base: palette(baseMode, base.label, base.papers, base.inks, base.accents, base.signals),
    // The opposite mode keeps the base signal colours.
    opposite: palette(other, opposite.label, opposite.papers, opposite.inks, opposite.accents, base.signals),
  };
}

export const ATMOSPHERES: Record<AtmosphereId, Atmosphere> = {
  aurora: atmosphere('aurora', 'Aurora Range', 'Cold dusk over mountains. Active, watchful — the signature scene.', 'dark',
    { label: 'Cold Dusk',
      papers: ['#0a0d18', '#0f1422', '#1a2038', '#252b48', '#2a3148'],
      inks: ['#f0e8d4', '#c8cfdc', '#8a93a8', '#5a627a'],
      accents: ['#7be3a8', '#9aedbf', 'rgba(123, 227, 168, 0.18)'],
      signals: ['#d96a3c', '#7be3a8', '#a07ec8', '#e6b89a', '#5fc0e0'] },
    { label: 'Cold Daylight',
      papers: ['#dce6df', '#edf4ef', '#f6fbf8', '#ffffff', '#b8c8c0'],
      inks: ['#16201f', '#344642', '#667872', '#93a19c'],
      accents: ['#2c8c62', '#36a875', 'rgba(44, 140, 98, 0.16)'] }),
  ocean: atmosphere('ocean', 'Ocean Horizon', 'Sun on water, distant cliffs. Calm and reflective.', 'dark',
    { label: 'Warm-Cool Dusk',
      papers: ['#10141f', '#1a1f30', '#262d44', '#323a55', '#3a3f55'],
      inks: ['#f0e0c8', '#c8b5a0', '#9a8e95', '#6a6675'],
      accents: ['#e6b89a', '#f0c8aa', 'rgba(230, 184, 154, 0.20)'],
      signals: ['#e6b89a', '#9a8e95', '#3a3f55', '#f0c8aa', '#323a55'] },
    { label: 'Tide Light',
      papers: ['#dce6e8', '#edf3f2', '#f7faf8', '#ffffff', '#b6c6c8'],
      inks: ['#172225', '#38494c', '#68797c', '#93a2a3'],
      accents: ['#b36d4c', '#c9825d', 'rgba(179, 109, 76, 0.17)'] }),
  desert: atmosphere('desert', 'Desert Dawn', 'Layered dunes, warm sand light. Alert and grounded.', 'light',
    { label: 'Warm Sands',
      papers: ['#e6c898', '#f0d8b0', '#f5e2c0', '#faecd0', '#c89860'],
      inks: ['#2a1818', '#5a3a30', '#8a5a45', '#a8765a'],
      accents: ['#c44832', '#d65a44', 'rgba(196, 72, 50, 0.16)'],
      signals: ['#c44832', '#5a3a30', '#2a1818', '#c89860', '#8a5a45'] },
    { label: 'Dune Night',
      papers: ['#120d0b', '#1d1512', '#2a1d18', '#372721', '#5b3b2e'],
      inks: ['#f3dcc0', '#d2b48f', '#a88769', '#7b624f'],
      accents: ['#e06a4d', '#ee846b', 'rgba(224, 106, 77, 0.22)'] }),
  star: atmosphere('star', 'Star Field', 'Quiet night, falling snow. Focused, monastic.', 'dark',
    { label: 'Bone on Black',
      papers: ['#06080f', '#0a0d18', '#141828', '#1c2138', '#252a3c'],
      inks: ['#e8e3d0', '#c2c8d6', '#9aa3b8', '#5a627a'],
      accents: ['#fff7e0', '#ffffff', 'rgba(255, 247, 224, 0.14)'],
      signals: ['#c2c8d6', '#9aa3b8', '#5a627a', '#e8e3d0', '#252a3c'] },
    { label: 'Snow Light',
      papers: ['#e5e3dc', '#f2efe6', '#faf7ee', '#ffffff', '#c9c7bd'],
      inks: ['#1b202b', '#3e4657', '#737b8c', '#9fa5b0'],
      accents: ['#4f5872', '#66708e', 'rgba(79, 88, 114, 0.16)'] }),
  forest: atmosphere('forest', 'Forest Mist', 'Pines through mist. Gentle, present — the most Long Dark.', 'light',
    { label: 'Bone Light',
      papers: ['#c8c4b0', '#d4d0bc', '#dcd9c8', '#e6e2d0', '#a8a890'],
      inks: ['#1c2228', '#3a4248', '#5a6268', '#7a8288'],
      accents: ['#4a5660', '#5e6b76', 'rgba(74, 86, 96, 0.16)'],
      signals: ['#7a8288', '#3a4248', '#1c2228', '#a8a890', '#5a6268'] },
    { label: 'Pine Night',
      papers: ['#0c120f', '#121b17', '#1b2722', '#25342e', '#425449'],
      inks: ['#e7eadf', '#c5ccb9', '#929d8d', '#667262'],
      accents: ['#9aaf8c', '#b0c59f', 'rgba(154, 175, 140, 0.20)'] }),
};

export function isAtmosphereId(value: unknown): value is AtmosphereId {
  return typeof value === 'string' && (ATMOSPHERE_IDS as readonly string[]).includes(value);
}

export function paletteFor(id: AtmosphereId, mode: ResolvedMode): Palette {
  const a = ATMOSPHERES[id];
  return mode === a.baseMode ? a.base : a.opposite;
}

// The root variables a palette sets, in a fixed order.
export function paletteVariables(p: Palette): [string, string][] {
  return [
    ['--bg-base', p.paper1],
    ['--bg-surface', p.paper2],
    ['--bg-raised', p.paper3],
    ['--bg-overlay', p.paperEdge],
    ['--bg-elevated', p.paperEdge],
    ['--border-default', p.paperEdge],
    ['--border-subtle', p.paper3],
    ['--border-focus', p.accent],
    ['--text-primary', p.ink1],
    ['--text-secondary', p.ink2],
    ['--text-tertiary', p.ink3],
    ['--text-muted', p.ink4],
    ['--text-inverse', p.paper1],
    ['--accent', p.accent],
    ['--accent-hover', p.accentHover],
    ['--accent-muted', p.accentMuted],
    ['--accent-text', p.accent],
    ['--atmosphere-paper-0', p.paper0],
    ['--atmosphere-paper-1', p.paper1],
    ['--atmosphere-paper-2', p.paper2],
    ['--atmosphere-paper-3', p.paper3],
    ['--atmosphere-paper-edge', p.paperEdge],
    ['--atmosphere-ink-1', p.ink1],
    ['--atmosphere-ink-2', p.ink2],
    ['--atmosphere-ink-3', p.ink3],
    ['--atmosphere-ink-4', p.ink4],
    ['--atmosphere-accent', p.accent],
    ['--ember', p.ember],
    ['--moss', p.moss],
    ['--indigo', p.indigo],
    ['--rust', p.rust],
    ['--sky', p.sky],
  ];
}
