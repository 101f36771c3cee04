import { beforeEach, describe, expect, it, vi } from 'vitest';
import { resetPage } from '../testing/media';
import { installZoomKeys, parseZoom, readZoom, setZoom, stepZoom, ZOOM_KEY, zoomKeyAction } from './zoom';

beforeEach(resetPage);

describe('parseZoom', () => {
  it.each([
    { stored: null, want: 1 },
    { stored: '1.05', want: 1.05 },
    { stored: '2', want: 1.4 },
    { stored: '0.1', want: 0.8 },
    { stored: 'big', want: 1 },
    { stored: '', want: 1 },
    { stored: 'Infinity', want: 1 },
    { stored: '1.234', want: 1.23 },
  ])('$stored reads as $want', ({ stored, want }) => {
    expect(parseZoom(stored)).toBe(want);
  });
});

describe('zoom steps', () => {
  it.each([
    { from: '1.05', dir: 1 as const, want: 1.1 },
    { from: '1', dir: -1 as const, want: 0.95 },
    { from: '1.4', dir: 1 as const, want: 1.4 },
    { from: '0.8', dir: -1 as const, want: 0.8 },
  ])('$from stepped $dir stores $want', ({ from, dir, want }) => {
    localStorage.setItem(ZOOM_KEY, from);
    expect(stepZoom(dir)).toBe(want);
    expect(localStorage.getItem(ZOOM_KEY)).toBe(String(want));
    expect(readZoom()).toBe(want);
  });

  it('sets the root variable and announces the change', () => {
    const seen: unknown[] = [];
    window.addEventListener('app-zoom:change', (e) => seen.push((e as CustomEvent).detail), { once: true });
    expect(setZoom(1.2)).toBe(1.2);
    expect(document.documentElement.style.getPropertyValue('--app-zoom')).toBe('1.2');
    expect(seen).toEqual([{ zoom: 1.2 }]);
  });

  it('still applies the zoom when storage refuses the write', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    expect(setZoom(1.1)).toBe(1.1);
    expect(document.documentElement.style.getPropertyValue('--app-zoom')).toBe('1.1');
  });
});

describe('zoom keys', () => {
  const key = (k: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey', boolean>> = {}) => ({
    key: k, ctrlKey: false, metaKey: false, altKey: false, ...mods,
  });
  it.each([
    { e: key('+', { ctrlKey: true }), want: 'in' },
    { e: key('=', { metaKey: true }), want: 'in' },
    { e: key('-', { ctrlKey: true }), want: 'out' },
    { e: key('_', { ctrlKey: true }), want: 'out' },
    { e: key('0', { metaKey: true }), want: 'reset' },
    { e: key('+', { ctrlKey: true, altKey: true }), want: null },
    { e: key('+'), want: null },
    { e: key('a', { ctrlKey: true }), want: null },
  ])('$e.key ctrl=$e.ctrlKey meta=$e.metaKey alt=$e.altKey -> $want', ({ e, want }) => {
    expect(zoomKeyAction(e)).toBe(want);
  });

  it('zooms on key presses until removed', () => {
    const remove = installZoomKeys();
    const press = (k: string) => {
      const e = new KeyboardEvent('keydown', { key: k, ctrlKey: true, cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(press('=')).toBe(true);
    expect(readZoom()).toBe(1.05);
    expect(press('0')).toBe(true);
    expect(readZoom()).toBe(1);
    remove();
    expect(press('=')).toBe(false);
    expect(readZoom()).toBe(1);
  });
});
