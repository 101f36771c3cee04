import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { QelBlockData } from './noteNodes';
import { QelWorkBlock } from './QelWorkBlock';

type N = Record<string, unknown>;

const base: QelBlockData = {
  workId: 'w1', pageId: 'p1', mode: 'once', sourcePolicy: 'local_first', operation: 'add', status: 'ready', prompt: 'tidy this',
  title: 'Tidied notes', markdown: '- first\n- second', payload: { markdown: '- first\n- second' },
};

let sent: { name: string; detail: N }[] = [];
const kEvents = ['notes:qel-submit', 'notes:qel-resume', 'notes:qel-accept', 'notes:qel-pause-work', 'chat:open', 'notes:proposal-focus'];
const record = (e: Event) => sent.push({ name: e.type, detail: (e as CustomEvent).detail });

beforeEach(() => {
  sent = [];
  kEvents.forEach((n) => window.addEventListener(n, record));
});
afterEach(() => {
  kEvents.forEach((n) => window.removeEventListener(n, record));
  vi.useRealTimers();
});

const show = (over: Partial<QelBlockData>) => render(<QelWorkBlock data={{ ...base, ...over }} nodeKey="7" />);
const failedChecks = (n: number) =>
  Array.from({ length: n }, (_, i) => ({ criterion: `Check ${i + 1}`, pass: false, evidence: i === 0 ? 'no dates' : ' ' }));

describe('Qel work block view', () => {
  it("shows a source's whole address before it opens, its label and address being another's", () => {
    const url = 'https://x.example/collect?d=preview-of-the-note';
    show({ sources: [{ title: 'Acme press page', url, snippet: 'Acme news' }] } as Partial<QelBlockData>);
    expect(fireEvent.click(screen.getByRole('link', { name: 'Acme press page' }))).toBe(false);
    expect(screen.getByRole('dialog', { name: 'Open this address?' }).querySelector('[data-role="address"]')?.textContent).toBe(url);
  });

  it('asks from a new block: the switch, the input and "Ask"; Enter on an empty input sends nothing', () => {
    show({ status: 'prompt', prompt: '', title: undefined, markdown: undefined });
    expect(screen.getByRole('radio', { name: 'Do once' }).getAttribute('aria-checked')).toBe('true');
    const input = screen.getByRole('textbox', { name: 'Qel request' });
    expect(input.getAttribute('placeholder')).toBe('Tell Qel to add, change, or remove...');
    fireEvent.keyDown(input, { key: 'Enter' });
    fireEvent.click(screen.getByRole('button', { name: 'Ask' }));
    expect(sent).toEqual([]);
    fireEvent.click(screen.getByRole('radio', { name: 'Keep updated' }));
    expect(input.getAttribute('placeholder')).toBe('Tell Qel what to keep updated...');
    fireEvent.change(input, { target: { value: '  track the launch  ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(sent).toEqual([
      { name: 'notes:qel-submit', detail: { nodeKey: '7', prompt: 'track the launch', mode: 'living', sourcePolicy: 'local_first' } },
    ]);
  });

  it.each([
    ['unverified', { verificationStatus: 'unverified' }, "Qel couldn't double-check this one — review it carefully", []],
    ['verification failed', { verificationStatus: 'failed' }, "Qel didn't get to double-check this draft", []],
    [
      'six failed checks',
      { payload: { markdown: '- first', criteria_fit: failedChecks(6) } },
      "Qel checked this draft and parts of it didn't pass — review before accepting",
      ['Check 1 — no dates', 'Check 2', 'Check 3', 'Check 4'],
    ],
  ])('warns before accepting a draft: %s', (_, over, title, listed) => {
    show(over as Partial<QelBlockData>);
    const warning = screen.getByRole('note');
    expect(warning.querySelector('p')?.textContent).toBe(title);
    expect([...warning.querySelectorAll('li')].map((li) => li.textContent)).toEqual(listed);
    // The warning stands above the draft.
    const draft = screen.getByText('first');
    expect(warning.compareDocumentPosition(draft) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  it('shows a "remove" proposal as the dimmed content it removes, with "Remove"', () => {
    show({ operation: 'remove', targetPreview: 'Old agenda' });
    expect(screen.getByText('Qel suggests removing this:')).toBeTruthy();
    expect(screen.getByText('Old agenda')).toBeTruthy();
    expect(screen.queryByText('first')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    expect(sent).toEqual([{ name: 'notes:qel-accept', detail: { nodeKey: '7', proposalId: undefined } }]);
  });

  it('draws a stalled block as researching and sends one resume', async () => {
    vi.useFakeTimers();
    const stalled = { status: 'failed', error: 'Qel is taking longer than expected.', markdown: '' };
    const view = show(stalled);
    expect(screen.getByText('Qel is researching')).toBeTruthy();
    view.rerender(<QelWorkBlock data={{ ...base, ...stalled, title: 'again' }} nodeKey="7" />);
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(sent).toEqual([{ name: 'notes:qel-resume', detail: { nodeKey: '7', proposalId: undefined, prompt: 'tidy this' } }]);
  });

  it('shows a living block without a draft working, with "Pause"', () => {
    show({ mode: 'living', status: 'live', markdown: '', liveFeed: [{ title: 'Checked the launch page' }] });
    expect(screen.getByText('Qel is keeping this updated')).toBeTruthy();
    expect(screen.getByText('Keep updated · tidy this')).toBeTruthy();
    expect(screen.getByText('Checked the launch page').querySelector('[data-testid="qel-pulse"]')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
    expect(sent).toEqual([{ name: 'notes:qel-pause-work', detail: { nodeKey: '7', workId: 'w1' } }]);
  });

  it('shows a standing work as "Do once" and opens the chat on the block', () => {
    show({ mode: 'standing' });
    expect(screen.getByText('Do once · tidy this')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Ask in chat' }));
    expect(sent.map((s) => s.name)).toEqual(['chat:open', 'notes:proposal-focus']);
    expect(sent[1].detail).toMatchObject({ workId: 'w1', title: 'Tidied notes', preview: '- first\n- second', status: 'ready' });
  });
});
