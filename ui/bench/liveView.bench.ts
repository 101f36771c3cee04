// The live view's two hot paths: a long model answer parsed and drawn by RichText (an answer
// of 50 KB, every block kind), and the caption word list rebuilt from a 5,000-row meeting,
// which happens on every poll that brings rows.
import { createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import { renderToStaticMarkup } from 'react-dom/server';
import { bench, describe } from 'vitest';
import { RichText } from '../src/components/RichText';
import { parseRichText } from '../src/components/richText';
import type { TranscriptSegment } from '../src/ipc-types';
import { captionWords } from '../src/views/recording/captionWords';

const kPiece = [
  '## Where the renewal stands',
  'The customer wants **two-year terms** with a [discount](https://example.test/terms) and `net-60` payment.',
  '- Confirm the *seat count* before Friday',
  '- [ ] Send the revised deck → legal',
  '1. Price',
  '2. Terms',
  '| Option | Cost | Risk |',
  '|---|---|---|',
  '| A | $40k | low |',
  '| B | $32k | ~~high~~ medium |',
  'Pros: faster rollout, one vendor Cons: lock-in',
  'Flow: draft > review → sign',
  '> Keep the procurement lead in the loop.',
  '',
].join('\n');
const answer = kPiece.repeat(Math.ceil(50_000 / kPiece.length)).slice(0, 50_000);

const host = document.createElement('div');
document.body.appendChild(host);
const root = createRoot(host);

function row(n: number): TranscriptSegment {
  return {
    id: n,
    sequence_number: n,
    speaker: 'Speaker 2',
    audio_source: n % 3 === 0 ? 'microphone' : 'system',
    text: `row ${n} so so so we agreed to move the launch to the week after next`,
    start_time_seconds: n * 3,
    end_time_seconds: n * 3 + 2.5,
    is_final: true,
    split_index: 0,
  };
}
const rows = Array.from({ length: 5000 }, (_, i) => row(i + 1));

describe('live view', () => {
  bench('parse a 50 KB answer', () => {
    if (parseRichText(answer).length === 0) throw new Error('parsed nothing');
  });

  // React's own work, without a DOM: what a browser adds on top is node creation and layout.
  bench('parse and render a 50 KB answer to markup', () => {
    if (renderToStaticMarkup(createElement(RichText, { text: answer })).length < answer.length) throw new Error('rendered too little');
  });

  // Into jsdom, whose node creation is far slower than a browser's.
  bench('parse and draw a 50 KB answer in jsdom', () => {
    flushSync(() => root.render(createElement(RichText, { text: answer })));
    flushSync(() => root.render(null));
  });

  bench('caption words of 5,000 rows', () => {
    if (captionWords(rows).length !== 90) throw new Error('wrong word count');
  });
});
