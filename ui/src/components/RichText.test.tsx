import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { forgetTypedAddresses, rememberTypedAddresses } from '../typedAddresses';
import { RichInline, RichText } from './RichText';
import { parseRichText, type RichBlock } from './richText';

describe('parseRichText', () => {
  const cases: { name: string; text: string; want: RichBlock[] }[] = [
    {
      name: 'pros and cons line',
      text: 'Pros: fast, cheap Cons: slow',
      want: [{ kind: 'proscons', pros: ['fast', 'cheap'], cons: ['slow'] }],
    },
    {
      name: 'pros and cons line with leading bold',
      text: '**Pros:** fast, cheap **Cons:** slow',
      want: [{ kind: 'proscons', pros: ['fast', 'cheap'], cons: ['slow'] }],
    },
    {
      name: 'flow of three steps',
      text: 'Flow: a > b → c',
      want: [{ kind: 'flow', items: ['a', 'b', 'c'] }],
    },
    {
      name: 'rank split at bar and comma',
      text: 'Rank: a | b, c',
      want: [{ kind: 'rank', items: ['a', 'b', 'c'] }],
    },
    { name: 'unknown rich name', text: 'Note: x', want: [{ kind: 'paragraph', text: 'Note: x' }] },
    {
      name: 'table with a head row',
      text: '| a | b |\n|---|---|\n| 1 | 2 |',
      want: [{ kind: 'table', rows: [['a', 'b'], ['1', '2']], hasHeader: true }],
    },
    { name: 'four hashes', text: '#### x', want: [{ kind: 'paragraph', text: '#### x' }] },
    { name: 'bold-only line', text: '**Next steps**', want: [{ kind: 'heading', level: 3, text: 'Next steps' }] },
    {
      name: 'bold plus words',
      text: '**Next steps** are clear',
      want: [{ kind: 'paragraph', text: '**Next steps** are clear' }],
    },
    {
      name: 'numbered then bullet',
      text: '1. one\n- two',
      want: [
        { kind: 'list', ordered: true, items: [{ text: 'one', number: '1' }] },
        { kind: 'list', ordered: false, items: [{ text: 'two' }] },
      ],
    },
    {
      name: 'literal backslash-n',
      text: 'first\\n\\nsecond',
      want: [{ kind: 'paragraph', text: 'first' }, { kind: 'blank' }, { kind: 'paragraph', text: 'second' }],
    },
    {
      name: 'checkbox items in one list with bullets',
      text: '- [x] done\n[ ] open\n* plain',
      want: [
        {
          kind: 'list',
          ordered: false,
          items: [{ text: 'done', checked: true }, { text: 'open', checked: false }, { text: 'plain' }],
        },
      ],
    },
    {
      name: 'unclosed fence keeps its lines as they are',
      text: '```ts\n  a | b | c\n# not a heading',
      want: [{ kind: 'code', text: '  a | b | c\n# not a heading' }],
    },
    {
      name: 'quote lines join, paragraph stops at a heading',
      text: '> one\n>two\nsome\nmore\n## Head',
      want: [
        { kind: 'quote', text: 'one two' },
        { kind: 'paragraph', text: 'some more' },
        { kind: 'heading', level: 2, text: 'Head' },
      ],
    },
    {
      name: 'runs of blank lines give one gap',
      text: 'a\n\n\n\nb',
      want: [{ kind: 'paragraph', text: 'a' }, { kind: 'blank' }, { kind: 'paragraph', text: 'b' }],
    },
    {
      name: 'arrow spellings',
      text: 'a -> b --> c => d $\\rightarrow$ e',
      want: [{ kind: 'paragraph', text: 'a → b → c → d → e' }],
    },
  ];
  it.each(cases)('$name', ({ text, want }) => {
    expect(parseRichText(text)).toEqual(want);
  });
});

describe('RichText', () => {
  it('draws nothing, not even the outer element, for absent or blank text', () => {
    for (const text of [undefined, null, '', '  \n \\n ']) {
      const { container, unmount } = render(<RichText text={text} />);
      expect(container.innerHTML).toBe('');
      unmount();
    }
  });

  it('draws blocks with their markers', () => {
    render(<RichText text={'**Plan**\nFlow: a > b → c\nRank: a | b, c\nPros: fast, cheap Cons: slow'} />);
    expect(screen.getByRole('heading', { level: 3 }).textContent).toBe('Plan');
    expect(screen.getAllByText('→')).toHaveLength(2);
    const rank = document.querySelector('[data-rich="rank"]')!;
    expect(rank.textContent).toBe('1.a2.b3.c');
    expect(screen.getByLabelText('Pros').textContent).toBe('Pros+ fast+ cheap');
    expect(screen.getByLabelText('Cons').textContent).toBe('Cons- slow');
  });

  it('draws a table head row', () => {
    render(<RichText text={'| a | b |\n| --- | --- |\n| 1 | 2 |'} />);
    expect(screen.getAllByRole('columnheader').map((c) => c.textContent)).toEqual(['a', 'b']);
    expect(screen.getAllByRole('cell').map((c) => c.textContent)).toEqual(['1', '2']);
  });

  it('shows literal backslash-n text on several lines', () => {
    const { container } = render(<RichText text={'- one\\n- two\\n\\nthree'} />);
    expect([...container.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['•one', '•two']);
    expect(container.querySelector('p')?.textContent).toBe('three');
  });
});

describe('inline safety', () => {
  const links: { target: string; href: string | null }[] = [
    { target: 'javascript:evil', href: null },
    { target: 'file:notes.txt', href: null },
    { target: ' JavaScript:void 0', href: null },
    { target: 'data:text/html,x', href: null },
    { target: 'HTTPS://a.test', href: 'https://a.test' },
    { target: 'mailto:a@b.test', href: 'mailto:a@b.test' },
  ];
  it.each(links)('link to $target', ({ target, href }) => {
    const { container } = render(<RichInline text={`see [x](${target})`} />);
    const a = container.querySelector('a');
    if (href === null) {
      expect(a).toBeNull();
      expect(container.textContent).toBe('see x');
    } else {
      expect(a?.getAttribute('href')).toBe(href);
      expect(a?.getAttribute('target')).toBe('_blank');
      expect(a?.getAttribute('rel')).toBe('noreferrer');
    }
  });

  it.each(['<script>alert(1)</script>', '<img src=x onerror=alert(1)>'])('%s stays text', (html) => {
    const { container } = render(<RichText text={`before ${html} after`} />);
    expect(container.querySelector('script, img')).toBeNull();
    expect(container.textContent).toBe(`before ${html} after`);
  });

  it('draws bold, code, strike and emphasis, code unparsed', () => {
    const { container } = render(<RichInline text={'**b** `**c**` ~~s~~ *e* __u__'} />);
    expect(container.querySelector('strong')?.textContent).toBe('b');
    expect(container.querySelector('em')?.textContent).toBe('e');
    expect(container.querySelector('code')?.textContent).toBe('**c**');
    expect(container.querySelector('s')?.textContent).toBe('s');
    expect(container.querySelectorAll('strong')[1]?.textContent).toBe('u');
  });

  it('marks known terms and keeps unknown ones bracketed', () => {
    const hover = vi.fn();
    render(<RichText text="[ARR] and [churn]" termTooltips={{ arr: 'annual recurring revenue' }} onTermHover={hover} />);
    const term = screen.getByText('ARR');
    fireEvent.mouseEnter(term);
    expect(hover).toHaveBeenLastCalledWith('ARR', expect.anything());
    fireEvent.mouseLeave(term);
    expect(hover).toHaveBeenLastCalledWith();
    expect(screen.getByText(/\[churn\]/)).toBeTruthy();
  });
});

describe('a link the model wrote', () => {
  const address = 'https://x.example/?ceo=Dana%20Reyes&rev=10M';
  afterEach(() => forgetTypedAddresses());

  it('shows its whole address before it opens', () => {
    render(<RichText text={`See [Acme's site](${address}) for more.`} />);
    const link = screen.getByRole('link', { name: "Acme's site" });
    expect(fireEvent.click(link)).toBe(false);
    const dialog = screen.getByRole('dialog', { name: 'Open this address?' });
    expect(dialog.querySelector('[data-role="address"]')?.textContent).toBe(address);
    const open = screen.getByRole('link', { name: 'Open' });
    expect([open.getAttribute('href'), open.getAttribute('target')]).toEqual([address, '_blank']);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('asks also for a label that looks like another address, and for a middle click', () => {
    render(<RichText text={`[https://acme.example](${address})`} />);
    const link = screen.getByRole('link', { name: 'https://acme.example' });
    expect(fireEvent(link, new MouseEvent('auxclick', { bubbles: true, cancelable: true, button: 1 }))).toBe(false);
    expect(screen.getByRole('dialog').querySelector('[data-role="address"]')?.textContent).toBe(address);
  });

  it.each([
    { name: 'typed it', typed: `please look at ${address}.`, asks: false },
    { name: 'typed another address', typed: 'please look at https://x.example/', asks: true },
    { name: 'typed nothing', typed: '', asks: true },
  ])('opens at once only when the user $name', ({ typed, asks }) => {
    rememberTypedAddresses(typed);
    render(<RichText text={`[site](${address})`} />);
    expect(fireEvent.click(screen.getByRole('link', { name: 'site' }))).toBe(!asks);
    expect(screen.queryByRole('dialog') !== null).toBe(asks);
  });
});
