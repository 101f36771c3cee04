// The prep briefing as the research leaves it after a long run: 50 KB of markdown with escaped
// line breaks, ASCII arrows, headings of every form and visual aids, cut into sections; and the
// briefing tab drawn from it with its pinned previews.
import { createElement } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { bench, describe, vi } from 'vitest';
import { fakeCore } from '../src/testing/fakeCore';
import { cutSections, isPinned, sectionHash } from '../src/views/prep/briefingModel';
import { PrepBriefing } from '../src/views/prep/PrepBriefing';

vi.mock('../src/ipc', async () => (await import('../src/testing/fakeCore')).ipcModule);

function briefing(bytes: number): string {
  const parts: string[] = [];
  let size = 0;
  for (let n = 0; size < bytes; n += 1) {
    const heading = n % 5 === 0 ? `▸ Visual aid: Chart ${n}` : n % 3 === 0 ? `## Q${n % 10}` : `### Section ${n}`;
    const body = [
      `- **Point ${n}**: revenue grew 12% -> $4.2M\\n- \\u2022 churn fell => 3% $\\rightarrow$ [ARR] up`,
      `1. Ask about the [renewal] timeline --> before June ${n % 28 + 1}`,
      `| metric | value |\n|---|---|\n| seats | ${n * 7} |`,
      '',
    ].join('\n');
    parts.push(heading, body);
    size += heading.length + body.length + 2;
  }
  return parts.join('\n');
}

const text = briefing(50_000);
const pinned = cutSections(text).filter((_, n) => n % 4 === 0).map((s) => s.content.slice(0, 100));

fakeCore.install({
  get_generated_notes: () => ({ notes: text, pinned, dismissed: [], tooltips: { arr: 'Annual recurring revenue', renewal: 'The contract renewal' } }),
  get_prep_knowledge: () => ({ has_content: false, total_items: 0 }),
});

const host = document.createElement('div');
document.body.appendChild(host);
const root = createRoot(host);
let key = 0;

async function drawn(target: HTMLElement) {
  for (let turns = 0; !target.querySelector('article'); turns += 1) {
    if (turns > 1000) throw new Error('the briefing never drew');
    await new Promise((resolve) => setImmediate(resolve));
  }
}

describe('prep briefing', () => {
  bench('cut a 50 KB briefing into sections, with pinned and hash', () => {
    const sections = cutSections(text);
    let pinnedCount = 0;
    for (const s of sections) if (isPinned(s, pinned)) pinnedCount += 1;
    if (pinnedCount === 0 || sectionHash(sections[0].content) === '') throw new Error('measured nothing');
  });

  bench('briefing tab of a 50 KB briefing, loaded and drawn', async () => {
    flushSync(() => root.render(createElement(PrepBriefing, { key: key++, prepId: 'prep-1' })));
    await drawn(host);
    flushSync(() => root.render(null));
  });
});
