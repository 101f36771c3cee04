import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ThemeProvider, useTheme } from '../components/ThemeProvider';
import { DARK, installMedia, resetPage } from '../testing/media';
import { ATMOSPHERE_IDS, ATMOSPHERES, paletteFor } from './atmospheres';
import { applyAtmosphere, applyTheme, ATMOSPHERE_KEY, readAtmosphere, readReducedMotion, storeAtmosphere, THEME_KEY } from './theme';

const root = () => document.documentElement;
const rootVar = (name: string) => root().style.getPropertyValue(name);

beforeEach(resetPage);

describe('applyTheme', () => {
  const cases: {
    name: string;
    stored: string | null;
    systemDark: boolean;
    atmosphere: string | null;
    resolved: 'light' | 'dark';
    bgBase: string;
    label: string | null;
  }[] = [
    { name: 'system dark, desert', stored: null, systemDark: true, atmosphere: 'desert', resolved: 'dark', bgBase: '#1d1512', label: 'Dune Night' },
    { name: 'system light, desert', stored: null, systemDark: false, atmosphere: 'desert', resolved: 'light', bgBase: '#f0d8b0', label: 'Warm Sands' },
    { name: 'stored dark beats system light', stored: 'dark', systemDark: false, atmosphere: 'forest', resolved: 'dark', bgBase: '#121b17', label: 'Pine Night' },
    { name: 'stored light, aurora', stored: 'light', systemDark: true, atmosphere: 'aurora', resolved: 'light', bgBase: '#edf4ef', label: 'Cold Daylight' },
    { name: 'no atmosphere', stored: 'dark', systemDark: false, atmosphere: null, resolved: 'dark', bgBase: '', label: null },
    { name: 'unknown atmosphere is not applied', stored: 'light', systemDark: false, atmosphere: 'jungle', resolved: 'light', bgBase: '', label: null },
    { name: 'unknown stored mode reads as system', stored: 'sepia', systemDark: true, atmosphere: 'star', resolved: 'dark', bgBase: '#0a0d18', label: 'Bone on Black' },
  ];
  it.each(cases)('$name', ({ stored, systemDark, atmosphere, resolved, bgBase, label }) => {
    installMedia({ [DARK]: systemDark });
    if (stored) localStorage.setItem(THEME_KEY, stored);
    if (atmosphere) localStorage.setItem(ATMOSPHERE_KEY, atmosphere);
    expect(applyTheme()).toBe(resolved);
    expect(root().getAttribute('data-app-theme')).toBe(resolved);
    expect(root().classList.contains('dark')).toBe(resolved === 'dark');
    expect(root().style.colorScheme).toBe(resolved);
    expect(rootVar('--bg-base')).toBe(bgBase);
    const applied = root().getAttribute('data-atmosphere');
    expect(applied).toBe(label ? atmosphere : null);
    if (label && applied) expect(paletteFor(applied as 'desert', resolved).label).toBe(label);
  });

  it('resolves system to dark when media queries are unavailable', () => {
    // @ts-expect-error jsdom has no matchMedia; make sure no stub is left from another test
    delete window.matchMedia;
    expect(applyTheme('system')).toBe('dark');
  });
});

describe('applyAtmosphere', () => {
  it('maps every palette field onto the root and leaves the danger colours alone', () => {
    applyAtmosphere('ocean', 'light');
    const p = paletteFor('ocean', 'light');
    expect(root().getAttribute('data-theme-mode')).toBe('light');
    expect(rootVar('--text-primary')).toBe(p.ink1);
    expect(rootVar('--text-inverse')).toBe(p.paper1);
    expect(rootVar('--bg-elevated')).toBe(p.paperEdge);
    expect(rootVar('--accent-muted')).toBe(p.accentMuted);
    expect(rootVar('--atmosphere-paper-0')).toBe(p.paper0);
    // The opposite mode keeps the base signal colours.
    expect(rootVar('--rust')).toBe(ATMOSPHERES.ocean.base.rust);
    expect(rootVar('--danger')).toBe('');
  });

  it('keeps papers ordered from darkest to lightest in every palette', () => {
    const lum = (hex: string) => parseInt(hex.slice(1, 3), 16) + parseInt(hex.slice(3, 5), 16) + parseInt(hex.slice(5, 7), 16);
    for (const id of ATMOSPHERE_IDS) {
      for (const mode of ['light', 'dark'] as const) {
        const p = paletteFor(id, mode);
        expect(p.isDark, `${id} ${mode}`).toBe(mode === 'dark');
        const papers = [p.paper0, p.paper1, p.paper2, p.paper3].map(lum);
        expect([...papers].sort((a, b) => a - b), `${id} ${mode}`).toEqual(papers);
      }
    }
  });
});

describe('storage that throws', () => {
  it('leaves every look choice at its default', () => {
    installMedia({ [DARK]: false });
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(readAtmosphere()).toBeNull();
    expect(readReducedMotion()).toBe(false);
    expect(() => storeAtmosphere('star')).not.toThrow();
    expect(applyTheme()).toBe('light');
    expect(root().hasAttribute('data-atmosphere')).toBe(false);
  });
});

describe('ThemeProvider', () => {
  function Probe() {
    const { theme, resolvedTheme, setTheme } = useTheme();
    return (
      <>
        <span data-testid="mode">{`${theme}/${resolvedTheme}`}</span>
        <button onClick={() => setTheme('system')}>system</button>
        <button onClick={() => setTheme('light')}>light</button>
      </>
    );
  }

  afterEach(() => localStorage.clear());

  it('stores a mode, and choosing system removes the key', () => {
    installMedia({ [DARK]: true });
    render(<ThemeProvider><Probe /></ThemeProvider>);
    act(() => screen.getByText('light').click());
    expect(localStorage.getItem(THEME_KEY)).toBe('light');
    expect(screen.getByTestId('mode').textContent).toBe('light/light');
    act(() => screen.getByText('system').click());
    expect(localStorage.getItem(THEME_KEY)).toBeNull();
    expect(screen.getByTestId('mode').textContent).toBe('system/dark');
  });

  it('re-applies the atmosphere when the system scheme changes while on system', () => {
    const media = installMedia({ [DARK]: true });
    localStorage.setItem(ATMOSPHERE_KEY, 'desert');
    render(<ThemeProvider><Probe /></ThemeProvider>);
    expect(rootVar('--bg-base')).toBe('#1d1512');
    act(() => media.set(DARK, false));
    expect(rootVar('--bg-base')).toBe('#f0d8b0');
    expect(root().classList.contains('dark')).toBe(false);
    expect(screen.getByTestId('mode').textContent).toBe('system/light');
  });

  it('gives the defaults outside a provider', () => {
    render(<Probe />);
    expect(screen.getByTestId('mode').textContent).toBe('system/dark');
  });
});
