// Page zoom: a factor stored as decimal text, applied through the root variable `--app-zoom`
// (the style sheet zooms the page root by it).
import { readStored, writeStored } from './storage';

export const ZOOM_KEY = 'quorvane.appZoom';
export const ZOOM_MIN = 0.8;
export const ZOOM_MAX = 1.4;
export const ZOOM_STEP = 0.05;

// Two decimals keep repeated steps from drifting (1.05 + 0.05 is 1.1, not 1.1000000000000001).
export function clampZoom(f: number): number {
  if (!Number.isFinite(f)) return 1;
  return Math.round(Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, f)) * 100) / 100;
}

export function parseZoom(stored: string | null): number {
  if (stored === null) return 1;
  return clampZoom(Number.parseFloat(stored));
}

export function readZoom(): number {
  return parseZoom(readStored(ZOOM_KEY));
}

export function setZoom(f: number): number {
  const zoom = clampZoom(f);
  writeStored(ZOOM_KEY, String(zoom));
  document.documentElement.style.setProperty('--app-zoom', String(zoom));
  window.dispatchEvent(new CustomEvent('app-zoom:change', { detail: { zoom } }));
  return zoom;
}

export function stepZoom(direction: 1 | -1): number {
  return setZoom(readZoom() + direction * ZOOM_STEP);
}

export function resetZoom(): number {
  return setZoom(1);
}

export type ZoomAction = 'in' | 'out' | 'reset' | null;

export function zoomKeyAction(e: Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey' | 'altKey'>): ZoomAction {
  if (!(e.metaKey || e.ctrlKey) || e.altKey) return null;
  if (e.key === '+' || e.key === '=') return 'in';
  if (e.key === '-' || e.key === '_') return 'out';
  if (e.key === '0') return 'reset';
  return null;
}

export function installZoomKeys(): () => void {
  const onKey = (e: KeyboardEvent) => {
    const action = zoomKeyAction(e);
    if (!action) return;
    e.preventDefault();
    if (action === 'reset') resetZoom();
    else stepZoom(action === 'in' ? 1 : -1);
  };
  window.addEventListener('keydown', onKey);
  return () => window.removeEventListener('keydown', onKey);
}
