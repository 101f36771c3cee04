import { describe, expect, it } from 'vitest';
import type { KnowledgeEntity } from '../../ipc-types';
import { cutSections, isHidden, isPinned, normaliseBriefing, sectionHash, shownTitle } from './briefingModel';

describe('normaliseBriefing', () => {
  it.each([
    { name: 'a "\\n" typed as two characters', text: 'a\\nb', want: 'a\nb' },
    { name: 'an escaped bullet', text: '\\u2022 one', want: '• one' },
    { name: 'a TeX arrow in dollars', text: 'a $\\rightarrow$ b', want: 'a → b' },
    { name: 'a bare TeX arrow', text: 'a \\rightarrow b', want: 'a → b' },
    { name: 'a spaced ASCII arrow', text: 'a -> b', want: 'a → b' },
    { name: 'an unspaced ASCII arrow stays', text: 'a->b', want: 'a->b' },
    { name: 'a long arrow', text: 'a-->b', want: 'a→b' },
    { name: 'a fat arrow', text: 'a => b', want: 'a → b' },
  ])('$name', ({ text, want }) => {
    expect(normaliseBriefing(text)).toBe(want);
  });
});

describe('cutSections', () => {
  it.each([
    { name: 'no heading is one Overview', text: 'line one\nline two', want: [['Overview', 'line one\nline two']] },
    { name: 'a two-character heading stays content', text: '# Risks\nlate\n## Q3\nbudget', want: [['Risks', 'late\n## Q3\nbudget']] },
    { name: 'a triangle heads a section', text: 'intro\n  ▸ Agenda  \n1. scope', want: [['Overview', 'intro'], ['Agenda', '1. scope']] },
    { name: 'four hashes are content', text: '#### Deep\nx', want: [['Overview', '#### Deep\nx']] },
    { name: 'empty sections are dropped', text: '# Alpha\n\n   \n# Beta\nb', want: [['Beta', 'b']] },
    { name: 'a heading without lines gives way to the next', text: '# Alpha\n# Beta\nb', want: [['Beta', 'b']] },
    { name: 'escaped line breaks cut too', text: '## One\\nfirst\\n## Two\\nsecond', want: [['One', 'first'], ['Two', 'second']] },
    { name: 'nothing', text: '', want: [] },
  ])('$name', ({ text, want }) => {
    expect(cutSections(text).map((s) => [s.title, s.content])).toEqual(want);
  });

  it('marks a visual aid and trims its prefix for showing', () => {
    const [aid, plain] = cutSections('## Visual aid: Org chart\nCEO\n## Visual style\nx');
    expect(aid).toMatchObject({ title: 'Visual aid: Org chart', isVisualAid: true });
    expect(shownTitle(aid)).toBe('Org chart');
    expect(plain.isVisualAid).toBe(false);
    for (const t of ['VISUAL AID — Map', 'visual aid – Map', 'Visual Aid - Map'])
      expect(shownTitle({ title: t, content: 'x', isVisualAid: true })).toBe('Map');
  });
});

describe('sectionHash', () => {
  it.each([
    { text: '', want: '0' },
    { text: 'abc', want: '22ci' },
    // Wraps past 32 bits and comes out negative before the absolute value is taken.
    { text: 'Budget review for Q3 with the whole finance team', want: 'alyvgl' },
    // An emoji counts as its two UTF-16 units.
    { text: 'a😀', want: '13zwk' },
  ])('$text', ({ text, want }) => {
    expect(sectionHash(text)).toBe(want);
  });
});

describe('pinned and hidden', () => {
  const section = { title: 'Goals', content: 'Close the renewal before the end of the quarter and expand the seat count.', isVisualAid: false };

  it.each([
    { name: 'the content holds the preview', pinned: ['renewal before'], want: true },
    { name: 'the preview holds the content\'s start', pinned: [`${section.content.slice(0, 50)} and more`], want: true },
    { name: 'another section', pinned: ['Hiring plan'], want: false },
    { name: 'an empty preview pins nothing', pinned: [''], want: false },
  ])('pinned: $name', ({ pinned, want }) => {
    expect(isPinned(section, pinned)).toBe(want);
  });

  const entity: KnowledgeEntity = { entity: 'dana lee', entity_key: 'dana_lee', items: [] };
  const item = { id: 'f1', attribute: 'role', value: 'Chief Financial Officer at Northwind Traders Ltd', source: 'researched' };

  it.each([
    { name: 'the fact\'s preview holds the entry', dismissed: ['dana_lee.role = Chief'], want: true },
    { name: 'the entry holds the value\'s start', dismissed: ['dana_lee.role=Chief Financial Officer at Northw'], want: true },
    { name: 'another fact', dismissed: ['dana_lee.email = d@x'], want: false },
    { name: 'an empty entry hides nothing', dismissed: [''], want: false },
  ])('hidden: $name', ({ dismissed, want }) => {
    expect(isHidden(entity, item, dismissed)).toBe(want);
  });

  it('a fact with an empty value is not hidden by every entry', () => {
    expect(isHidden(entity, { ...item, value: '' }, ['something else'])).toBe(false);
  });
});
