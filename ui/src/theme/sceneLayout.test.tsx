import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { AtmosphereScene } from '../components/AtmosphereScene';
import { ATMOSPHERE_IDS } from './atmospheres';
import { SCENE_KEYFRAMES_ID } from './sceneKeyframes';
import { pinePoints, seededRandom, sketchFramePath, starField } from './sceneLayout';

describe('seededRandom', () => {
  it('follows the linear congruential rule', () => {
    const r = seededRandom(17);
    // (17 * 9301 + 49297) % 233280 = 207414; (207414 * 9301 + 49297) % 233280 = 214591
    expect(r()).toBe(207414 / 233280);
    expect(r()).toBe(214591 / 233280);
  });

  it('draws the same star field every time', () => {
    const a = starField();
    const b = starField();
    expect(a).toEqual(b);
    expect(a.stars).toHaveLength(90);
    expect(a.flakes).toHaveLength(50);
    expect(a.stars[0].x).toBeCloseTo((207414 / 233280) * 800, 10);
    for (const f of a.flakes) expect(f.y).toBeLessThanOrEqual(0);
  });
});

describe('pinePoints', () => {
  it('is a closed tiered outline symmetric about the trunk', () => {
    const pts = pinePoints(100, 300, 50).split(' ').map((p) => p.split(',').map(Number));
    expect(pts).toHaveLength(10);
    expect(pts[0]).toEqual([100, 300]);
    expect(pts[5]).toEqual([100, 250]);
    for (let i = 1; i < 5; i++) {
      expect(pts[i][0] + pts[10 - i][0]).toBeCloseTo(200, 5);
      expect(pts[i][1]).toBe(pts[10 - i][1]);
    }
  });
});

describe('sketchFramePath', () => {
  it('ends every edge exactly on its corner and repeats for the same seed', () => {
    const d = sketchFramePath(200, 100, 1.6, 7);
    expect(d).toBe(sketchFramePath(200, 100, 1.6, 7));
    expect(d).not.toBe(sketchFramePath(200, 100, 1.6, 8));
    for (const corner of ['L198.00 2.00', 'L198.00 98.00', 'L2.00 98.00', 'L2.00 2.00']) expect(d).toContain(corner);
  });
});

describe('AtmosphereScene', () => {
  it('adds the keyframes once however many scenes are shown, and pauses on request', () => {
    const { container } = render(
      <>
        {ATMOSPHERE_IDS.map((id) => <AtmosphereScene key={id} id={id} paused={id === 'star'} />)}
      </>,
    );
    expect(document.querySelectorAll(`#${SCENE_KEYFRAMES_ID}`)).toHaveLength(1);
    const star = container.querySelector('[data-atmosphere-scene="star"]')!;
    expect(star.getAttribute('data-paused')).toBe('true');
    expect(star.getAttribute('preserveAspectRatio')).toBe('xMidYMid slice');
    expect(star.querySelectorAll('circle').length).toBeGreaterThanOrEqual(140);
  });

  it('gives two scenes of one atmosphere their own gradient and filter ids', () => {
    const { container } = render(
      <>
        <AtmosphereScene id="aurora" />
        <AtmosphereScene id="aurora" />
      </>,
    );
    const ids = [...container.querySelectorAll('[id]')].map((e) => e.id);
    expect(ids.length).toBe(4);
    expect(new Set(ids).size).toBe(4);
    for (const svg of container.querySelectorAll('svg')) {
      for (const user of svg.querySelectorAll('[filter], rect[fill^="url"]')) {
        const ref = (user.getAttribute('filter') ?? user.getAttribute('fill'))!.slice(5, -1);
        expect(svg.querySelector(`[id="${ref}"]`), ref).not.toBeNull();
      }
    }
  });
});
