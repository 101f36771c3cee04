import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TranscriptSegment } from '../../ipc-types';
import { installMedia, REDUCED, resetPage } from '../../testing/media';
import { captionWords } from './captionWords';
import { LiveCaptions } from './LiveCaptions';

let seq = 0;
function row(text: string, extra: Partial<TranscriptSegment> = {}): TranscriptSegment {
  seq++;
  return {
    sequence_number: seq,
    speaker: 'A',
    audio_source: 'system',
    text,
    start_time_seconds: seq,
    end_time_seconds: seq + 1,
    ...extra,
  };
}

const texts = (rows: TranscriptSegment[]) => captionWords(rows).map((w) => w.text).join(' ');

describe('captionWords', () => {
  it.each([
    { name: 'a word said four times shows twice', rows: () => [row('so so so so')], want: 'so so' },
    { name: 'repeats count across rows and ignore case and marks', rows: () => [row('So,'), row('so! SO so next')], want: 'So, so! next' },
    { name: 'provisional rows are left out, rows without the flag kept', rows: () => [row('kept'), row('draft', { is_final: false }), row('final', { is_final: true })], want: 'kept final' },
    { name: 'rows in time order', rows: () => [row('second', { start_time_seconds: 9 }), row('first', { start_time_seconds: 1 })], want: 'first second' },
    { name: 'a run over hundreds of rows still shows twice', rows: () => [...Array.from({ length: 300 }, () => row('so so')), row('end')], want: 'so so end' },
    { name: 'marks alone never count as repeats', rows: () => [row('- - - ok')], want: '- - - ok' },
  ])('$name', ({ rows, want }) => {
    expect(texts(rows())).toBe(want);
  });

  it('keeps the newest 90 words with keys by place', () => {
    const words = captionWords([row(Array.from({ length: 91 }, (_, n) => `w${n}`).join(' '), { sequence_number: 7, split_index: 2 })]);
    expect(words).toHaveLength(90);
    expect(words[0]).toEqual({ key: 'system:7:2:1', text: 'w1' });
  });
});

// jsdom has no layout: each character is 10 px wide and the viewport 300 px.
const kCharPx = 10;
function fakeLayout() {
  const width = (el: Element) => (el.textContent ?? '').length * kCharPx;
  vi.spyOn(HTMLElement.prototype, 'offsetLeft', 'get').mockImplementation(function (this: HTMLElement) {
    let left = 0;
    for (let el = this.previousElementSibling; el; el = el.previousElementSibling) left += width(el);
    return left;
  });
  vi.spyOn(HTMLElement.prototype, 'scrollWidth', 'get').mockImplementation(function (this: HTMLElement) {
    return width(this);
  });
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(300);
}

// Frames run only when the test says so.
let frames: FrameRequestCallback[] = [];
let now = 0;
function runFrame(ms: number) {
  now += ms;
  const due = frames;
  frames = [];
  act(() => due.forEach((f) => f(now)));
}

const offsetOf = (strip: HTMLElement) => -Number(/translate3d\((-?[\d.]+)px/.exec(strip.style.transform)?.[1] ?? 0);
// Where a word is drawn: its place in the strip less the strip's shift.
function screenLeft(text: string): number {
  const strip = document.querySelector<HTMLElement>('[data-caption-strip]')!;
  const word = [...strip.children].find((el) => el.textContent === `${text} `) as HTMLElement;
  return word.offsetLeft - offsetOf(strip);
}

describe('LiveCaptions', () => {
  let media: ReturnType<typeof installMedia>;
  beforeEach(() => {
    resetPage();
    media = installMedia();
    fakeLayout();
    frames = [];
    now = 0;
    vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
    vi.stubGlobal('cancelAnimationFrame', () => undefined);
  });
  afterEach(() => vi.unstubAllGlobals());

  it('draws nothing without words or provisional text', () => {
    const { container } = render(<LiveCaptions rows={[row('x', { is_final: false })]} provisional="  " />);
    expect(container.innerHTML).toBe('');
  });

  it('with only provisional text shows an empty first line and the text', () => {
    render(<LiveCaptions rows={[]} provisional={'  still   talking '} />);
    const box = screen.getByRole('log');
    expect(box.querySelector('[data-caption-strip]')!.textContent).toBe('');
    expect(box.querySelector('[data-caption-provisional]')!.textContent).toBe('still talking');
  });

  it('keeps the visible words in place when the first word leaves, then glides at 120 px/s', () => {
    const first = row(['longfirstword', ...Array.from({ length: 89 }, (_, n) => `w${n}`)].join(' '));
    const { rerender } = render(<LiveCaptions rows={[first]} provisional="" />);
    runFrame(16); // sets the clock
    const before = screenLeft('w5');
    rerender(<LiveCaptions rows={[first, row('new')]} provisional="" />);
    expect(screenLeft('w5')).toBe(before);
    expect(document.body.textContent).not.toContain('longfirstword');
    runFrame(50);
    expect(before - screenLeft('w5')).toBeCloseTo(6, 5); // 50 ms at 120 px/s
    runFrame(1000); // a stall counts as 64 ms
    expect(before - screenLeft('w5')).toBeCloseTo(6 + 7.68, 5);
  });

  it('with reduced motion jumps to the newest words', () => {
    media.set(REDUCED, true);
    const { rerender } = render(<LiveCaptions rows={[row('a b c')]} provisional="" />);
    runFrame(16);
    const rows = [row('a b c'), row(Array.from({ length: 40 }, (_, n) => `w${n}`).join(' '))];
    rerender(<LiveCaptions rows={rows} provisional="" />);
    runFrame(16);
    const strip = document.querySelector<HTMLElement>('[data-caption-strip]')!;
    expect(offsetOf(strip)).toBe(strip.scrollWidth - 300);
  });
});
