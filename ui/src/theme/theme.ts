// Theme mode and atmosphere, read from local storage and applied to the document root before
// the first render. The style sheet holds the light set on the root and the dark set on the
// class `dark`; an atmosphere overrides part of them inline.
import { isAtmosphereId, paletteFor, paletteVariables, type AtmosphereId, type ResolvedMode } from './atmospheres';
import { writeMark } from '../pageMarks';
import { readStored, removeStored, writeStored } from './storage';

export type ThemeMode = 'system' | 'light' | 'dark';

export const THEME_KEY = 'quorvane-theme';
export const ATMOSPHERE_KEY = 'quorvane.atmosphere';
export const REDUCED_MOTION_KEY = 'quorvane.atmosphere.reducedMotion';

export function readThemeMode(): ThemeMode {
  const v = readStored(THEME_KEY);
  return v === 'light' || v === 'dark' ? v : 'system';
}

// "system" is the absence of a choice: it removes the key rather than storing the word.
export function storeThemeMode(mode: ThemeMode): void {
  if (mode === 'system') removeStored(THEME_KEY);
  else writeStored(THEME_KEY, mode);
}

function systemPrefersDark(): boolean {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return true;
  return window.matchMedia('(prefers-color-scheme: dark)').matches;
}

// Without a window or media queries the page cannot ask, and dark is the safer guess.
export function resolveMode(mode: ThemeMode, prefersDark: () => boolean = systemPrefersDark): ResolvedMode {
  if (mode === 'light' || mode === 'dark') return mode;
  return prefersDark() ? 'dark' : 'light';
}

export function readAtmosphere(): AtmosphereId | null {
  const v = readStored(ATMOSPHERE_KEY);
  return isAtmosphereId(v) ? v : null;
}

export function storeAtmosphere(id: AtmosphereId): void {
  writeMark(ATMOSPHERE_KEY, id);
}

export function readReducedMotion(): boolean {
  return readStored(REDUCED_MOTION_KEY) === '1';
}

export function storeReducedMotion(flag: boolean): void {
  writeStored(REDUCED_MOTION_KEY, flag ? '1' : '0');
}

function setModeOnRoot(root: HTMLElement, mode: ResolvedMode): void {
  root.style.colorScheme = mode;
  root.classList.toggle('dark', mode === 'dark');
}

export function applyAtmosphere(id: string | null, mode: ResolvedMode): void {
  if (!isAtmosphereId(id)) return;
  const root = document.documentElement;
  root.setAttribute('data-atmosphere', id);
  root.setAttribute('data-theme-mode', mode);
  setModeOnRoot(root, mode);
  for (const [name, value] of paletteVariables(paletteFor(id, mode))) root.style.setProperty(name, value);
}

export function applyTheme(mode: ThemeMode = readThemeMode()): ResolvedMode {
  const resolved = resolveMode(mode);
  const root = document.documentElement;
  root.setAttribute('data-app-theme', resolved);
  setModeOnRoot(root, resolved);
  applyAtmosphere(readAtmosphere(), resolved);
  return resolved;
}
