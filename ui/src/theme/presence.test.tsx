import { act, render } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { PresenceFigure } from '../components/PresenceFigure';
import { installMedia, REDUCED, resetPage } from '../testing/media';
import {
  parsePresenceMode, PRESENCE_EVENT, PRESENCE_MODE_KEY, presenceAnimated, presenceLabel, presenceVisible,
  readPresenceMode, storePresenceMode, type PresenceMode,
} from './presence';
import { REDUCED_MOTION_KEY } from './theme';

beforeEach(() => {
  resetPage();
  installMedia({});
  vi.unstubAllGlobals();
});

describe('presence mode', () => {
  it.each([
    { stored: null, want: 'companion' },
    { stored: 'minimal', want: 'minimal' },
    { stored: 'playful', want: 'playful' },
    { stored: 'loud', want: 'companion' },
    { stored: 'Minimal', want: 'companion' },
  ])('$stored reads as $want', ({ stored, want }) => {
    expect(parsePresenceMode(stored)).toBe(want);
  });

  it('announces a stored mode to the window', () => {
    const seen: unknown[] = [];
    window.addEventListener(PRESENCE_EVENT, (e) => seen.push((e as CustomEvent).detail), { once: true });
    storePresenceMode('playful');
    expect(readPresenceMode()).toBe('playful');
    expect(seen).toEqual(['playful']);
  });

  it('labels an unknown state as idle', () => {
    expect(presenceLabel('thinking')).toBe('Qel is thinking');
    expect(presenceLabel('dancing')).toBe('Qel is ready');
  });
});

describe('visibility', () => {
  const cases: [PresenceMode, string, boolean, boolean][] = [
    ['companion', 'thinking', false, true],
    ['playful', 'idle', false, true],
    ['minimal', 'thinking', false, false],
    ['minimal', 'idle', false, false],
    ['minimal', 'thinking', true, true],
    ['minimal', 'newInfo', false, true],
    ['minimal', 'needsSteering', false, true],
    ['minimal', 'permissions', false, true],
    ['minimal', 'complete', false, true],
  ];
  it.each(cases)('%s / %s / forced %s -> %s', (mode, state, forced, want) => {
    expect(presenceVisible(mode, state, forced)).toBe(want);
  });
});

describe('animation', () => {
  // mode, state, on screen, reduced motion, forced -> animated
  const cases: [PresenceMode, string, boolean, boolean, boolean, boolean][] = [
    ['companion', 'thinking', true, false, false, true],
    ['companion', 'idle', true, false, false, false],
    ['companion', 'easterSleepy', true, false, false, false],
    ['playful', 'idle', true, false, false, true],
    ['playful', 'idle', true, true, false, false],
    ['playful', 'thinking', false, false, false, false],
    ['minimal', 'complete', true, false, false, false],
    ['minimal', 'complete', false, true, true, true],
    ['companion', 'listening', false, false, false, false],
  ];
  it.each(cases)('%s / %s / on screen %s / reduced %s / forced %s -> %s', (mode, state, onScreen, reducedMotion, forceAnimate, want) => {
    expect(presenceAnimated({ mode, state, onScreen, reducedMotion, forceAnimate })).toBe(want);
  });
});

describe('PresenceFigure', () => {
  const figure = (c: HTMLElement) => c.querySelector('.qel-presence');

  it('renders nothing for a quiet state in minimal mode, and a still figure for complete', () => {
    localStorage.setItem(PRESENCE_MODE_KEY, 'minimal');
    const quiet = render(<PresenceFigure state="thinking" />);
    expect(quiet.container.innerHTML).toBe('');
    const done = render(<PresenceFigure state="complete" />);
    expect(figure(done.container)?.getAttribute('data-qel-presence-animated')).toBe('false');
  });

  it('follows a mode change made in this window', () => {
    const { container } = render(<PresenceFigure state="thinking" size="small" />);
    const el = figure(container) as HTMLElement;
    expect(el.getAttribute('data-qel-presence-animated')).toBe('true');
    expect(el.className).toBe('qel-presence animate-pulse');
    expect(el.style.width).toBe('34px');
    act(() => storePresenceMode('minimal'));
    expect(figure(container)).toBeNull();
  });

  it('stops pulsing when the app flag for reduced motion is set in another window', () => {
    localStorage.setItem(PRESENCE_MODE_KEY, 'playful');
    const { container } = render(<PresenceFigure state="idle" />);
    expect(figure(container)?.getAttribute('data-qel-presence-animated')).toBe('true');
    localStorage.setItem(REDUCED_MOTION_KEY, '1');
    act(() => {
      window.dispatchEvent(new StorageEvent('storage', { key: REDUCED_MOTION_KEY }));
    });
    expect(figure(container)?.getAttribute('data-qel-presence-animated')).toBe('false');
  });

  it('stops pulsing when the system asks for reduced motion', () => {
    const media = installMedia({ [REDUCED]: false });
    const { container } = render(<PresenceFigure state="reading" />);
    expect(figure(container)?.getAttribute('data-qel-presence-animated')).toBe('true');
    act(() => media.set(REDUCED, true));
    expect(figure(container)?.getAttribute('data-qel-presence-animated')).toBe('false');
  });

  // An observer the test drives: which elements it watches, and a report for one of them.
  function stubObserver() {
    const made: { cb: (entries: { target: Element; isIntersecting: boolean }[]) => void; watched: Set<Element>; disconnected: boolean }[] = [];
    vi.stubGlobal('IntersectionObserver', class {
      me = { cb: (() => {}) as (typeof made)[number]['cb'], watched: new Set<Element>(), disconnected: false };
      constructor(cb: (typeof made)[number]['cb']) {
        this.me.cb = cb;
        made.push(this.me);
      }
      observe(el: Element) { this.me.watched.add(el); }
      unobserve(el: Element) { this.me.watched.delete(el); }
      disconnect() { this.me.disconnected = true; this.me.watched.clear(); }
    });
    const report = (el: Element, visible: boolean) => made.at(-1)!.cb([{ target: el, isIntersecting: visible }]);
    return { made, report };
  }

  it('runs no animation while scrolled off screen', () => {
    const { report } = stubObserver();
    const { container } = render(<PresenceFigure state="thinking" />);
    const el = figure(container)!;
    expect(el.getAttribute('data-qel-presence-animated')).toBe('false');
    act(() => report(el, true));
    expect(figure(container)?.getAttribute('data-qel-presence-animated')).toBe('true');
    act(() => report(el, false));
    expect(figure(container)?.getAttribute('data-qel-presence-animated')).toBe('false');
  });

  it('watches every figure with one observer, each following its own reports, and lets it go with the last', () => {
    const { made, report } = stubObserver();
    const { container, rerender, unmount } = render(<><PresenceFigure state="thinking" /><PresenceFigure state="reading" /></>);
    const [a, b] = container.querySelectorAll('.qel-presence');
    expect(made).toHaveLength(1);
    expect([...made[0].watched]).toEqual([a, b]);
    act(() => report(b, true));
    expect([a, b].map((f) => f.getAttribute('data-qel-presence-animated'))).toEqual(['false', 'true']);
    rerender(<PresenceFigure state="thinking" />);
    expect(made[0].watched.size).toBe(1);
    unmount();
    expect(made[0].disconnected).toBe(true);
  });

  it('labels a non-decorative figure and hides a decorative one', () => {
    const { container } = render(
      <>
        <PresenceFigure state="filing" decorative={false} />
        <PresenceFigure state="filing" />
      </>,
    );
    const [labelled, hidden] = container.querySelectorAll('.qel-presence');
    expect(labelled.getAttribute('aria-label')).toBe('Qel is filing notes');
    expect(hidden.getAttribute('aria-hidden')).toBe('true');
  });
});
