import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { GeneratedNotes, PrepDocument, PrepKnowledge } from '../../ipc-types';
import { fakeCore } from '../../testing/fakeCore';
import { sectionHash } from './briefingModel';
import { PrepBriefing } from './PrepBriefing';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const loads = () => fakeCore.calls('get_generated_notes').length;

const kBriefing = [
  '## Goals',
  'Close the [ARR] renewal this quarter.',
  '## Visual aid: Org chart',
  'CEO -> CFO',
  '## Risks',
  'Budget freeze',
].join('\n');

const kKnowledge: PrepKnowledge = {
  has_content: true,
  total_items: 3,
  sections: {
    people: [{
      entity: 'dana lee', entity_key: 'dana_lee',
      items: [
        { id: 'f1', attribute: 'role', value: 'CFO', source: 'you said' },
        { id: 'f2', attribute: 'email', value: 'dana@northwind.test', source: 'researched' },
      ],
    }],
    companies: [],
    topics: [{ entity: 'renewal', entity_key: 'renewal', items: [{ id: 'f3', attribute: 'deadline', value: 'June 30', source: 'from meeting' }] }],
  },
};

function core(notes: GeneratedNotes, over: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  fakeCore.install({
    get_generated_notes: () => notes,
    get_prep_knowledge: () => kKnowledge,
    generate_notes_now: () => 'Generating briefing now — it will appear in a few seconds.',
    chat_prep: () => 'Done.',
    pin_notes_section: () => null,
    dismiss_notes_section: () => null,
    remove_briefing_section: () => null,
    remove_fact: () => null,
    ...over,
  });
}

async function show(notes: GeneratedNotes, over = {}) {
  core(notes, over);
  const view = render(<PrepBriefing prepId="prep-1" />);
  await flush();
  return view;
}

const card = (title: string) => screen.getByRole('article', { name: title });
const press = (scope: HTMLElement, title: string) => fireEvent.click(within(scope).getByTitle(title));

describe('PrepBriefing', () => {
  beforeEach(() => {
    fakeCore.reset();
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  // The documents attached in the prep's chat are part of the prep: listed with or without a
  // briefing, and again after a chat answer ("briefing-changed") or an indexing end.
  it.each([
    { state: 'no briefing yet', notes: '' },
    { state: 'a briefing', notes: kBriefing },
  ])('lists the prep\'s documents with $state', async ({ notes }) => {
    let docs: PrepDocument[] = [{ id: 'd1', filename: 'Q3 plan.pdf', status: 'ready', contentChars: 12000, error: null }];
    await show({ notes }, { get_prep_document_status: ({ prepId }: Record<string, unknown>) => (prepId === 'prep-1' ? docs : []) });
    const list = screen.getByRole('region', { name: 'Documents' });
    expect(list.textContent).toBe(`DocumentsQ3 plan.pdf${(12000).toLocaleString()} characters`);
    docs = [...docs, { id: 'd2', filename: 'scan.png', status: 'failed', contentChars: 0, error: 'No readable text' }];
    act(() => void window.dispatchEvent(new CustomEvent('briefing-changed')));
    await flush();
    expect(within(screen.getByRole('region', { name: 'Documents' })).getByText('No readable text')).toBeTruthy();
    docs = [...docs, { id: 'd3', filename: 'notes.txt', status: 'indexed', contentChars: 1, error: null }];
    act(() => fakeCore.push('prep:file-done', { prep_id: 'prep-1', document_id: 'd3' }));
    await flush();
    expect(screen.getByText('1 character · indexed')).toBeTruthy();
  });

  it('offers to generate a briefing and reloads every 4 s until the core says the notes changed', async () => {
    await show({ notes: '' });
    expect(screen.getByText('No briefing yet')).toBeTruthy();
    expect(screen.queryByText('All Knowledge')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Generate Briefing' }));
    await flush();
    expect(screen.getByRole('button', { name: 'Generating...' })).toBeTruthy();
    expect(fakeCore.calls('generate_notes_now')).toEqual([{ prepId: 'prep-1' }]);
    const before = loads();
    await advance(8_000);
    expect(loads()).toBe(before + 2);
    core({ notes: kBriefing });
    act(() => fakeCore.push('notes-updated', 'prep-1'));
    await flush();
    expect(card('Goals')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Regenerate' })).toBeTruthy();
    const after = loads();
    await advance(12_000);
    expect(loads()).toBe(after);
  });

  it('stops a generate run after 30 s, and at once when the core refuses it', async () => {
    await show({ notes: '' });
    fireEvent.click(screen.getByRole('button', { name: 'Generate Briefing' }));
    await advance(30_000);
    expect(screen.getByRole('button', { name: 'Generate Briefing' })).toBeTruthy();
    const after = loads();
    await advance(8_000);
    expect(loads()).toBe(after);

    core({ notes: '' }, { generate_notes_now: () => { throw new Error('Model not ready'); } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate Briefing' }));
    await flush();
    expect(screen.getByRole('button', { name: 'Generate Briefing' })).toBeTruthy();
  });

  it('draws the sections with the pinned and visual-aid tints and term tooltips', async () => {
    await show({ notes: kBriefing, pinned: ['Budget freeze'], tooltips: { arr: 'Annual recurring revenue' } });
    expect(screen.getAllByRole('article').map((a) => a.getAttribute('aria-label'))).toEqual(['Goals', 'Org chart', 'Risks']);
    expect(card('Org chart').dataset.tint).toBe('info');
    expect(card('Org chart').textContent).toContain('◆Org chart');
    expect(card('Org chart').textContent).toContain('CEO → CFO');
    expect(card('Risks').dataset.tint).toBe('accent');
    expect(within(card('Risks')).getByText('pinned')).toBeTruthy();
    expect(card('Goals').dataset.tint).toBeUndefined();
    fireEvent.mouseEnter(within(card('Goals')).getByText('ARR'), { clientX: 200, clientY: 300 });
    const tip = screen.getByRole('tooltip');
    expect(tip.textContent).toBe('ARRAnnual recurring revenue');
    expect(tip.style.top).toBe('260px');
    fireEvent.mouseLeave(within(card('Goals')).getByText('ARR'));
    expect(screen.queryByRole('tooltip')).toBeNull();
  });

  it('sends deepen and rephrase requests as worded and reloads 3 s after the answer', async () => {
    let answer: () => void = () => undefined;
    await show({ notes: kBriefing }, { chat_prep: () => new Promise<string>((resolve) => { answer = () => resolve('ok'); }) });
    press(card('Goals'), 'Add more depth — research and expand this section');
    await flush();
    expect(within(card('Goals')).getByRole('status').textContent).toBe('Researching and expanding...');
    answer();
    await flush();
    expect(within(card('Goals')).queryByRole('status')).toBeNull();
    const before = loads();
    await advance(2_999);
    expect(loads()).toBe(before);
    await advance(1);
    expect(loads()).toBe(before + 1);

    press(card('Risks'), 'Rephrase — change language or tone');
    const menu = screen.getByRole('menu', { name: 'Rephrase as' });
    expect(document.activeElement).toBe(within(menu).getByRole('textbox', { name: 'Custom style' }));
    fireEvent.click(within(menu).getByRole('menuitem', { name: 'More confident' }));
    await flush();
    expect(within(card('Risks')).getByRole('status').textContent).toBe('Rephrasing...');
    answer();
    await flush();

    press(card('Risks'), 'Rephrase — change language or tone');
    const custom = screen.getByRole('textbox', { name: 'Custom style' });
    fireEvent.keyDown(custom, { key: 'Enter' });
    expect(screen.getByRole('menu')).toBeTruthy();
    fireEvent.change(custom, { target: { value: 'Like a pirate' } });
    fireEvent.keyDown(custom, { key: 'Enter' });
    await flush();
    answer();
    await flush();

    expect(fakeCore.calls('chat_prep')).toEqual([
      {
        prepId: 'prep-1', history: '',
        message: 'Research more about "Goals" and add depth to that section of the briefing. Look for recent data, specific details, and angles I should know. Update the section with what you find.',
      },
      {
        prepId: 'prep-1', history: '',
        message: 'Rephrase the "Risks" section of the briefing. Style: Assertive and direct — like someone who owns the room. Keep the same information but change the language. Update the section directly.',
      },
      {
        prepId: 'prep-1', history: '',
        message: 'Rephrase the "Risks" section of the briefing. Style: Like a pirate. Keep the same information but change the language. Update the section directly.',
      },
    ]);
  });

  it('closes the rephrase menu on a press outside', async () => {
    await show({ notes: kBriefing });
    press(card('Goals'), 'Rephrase — change language or tone');
    fireEvent.mouseDown(within(card('Risks')).getByText('Budget freeze'));
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('pins by the content\'s hash and removes by title, falling back to hiding by the title\'s hash', async () => {
    await show({ notes: kBriefing }, { remove_briefing_section: () => { throw new Error('Section title is empty'); } });
    press(card('Goals'), 'Pin — keep this section through regenerations');
    await flush();
    const goals = 'Close the [ARR] renewal this quarter.';
    expect(fakeCore.calls('pin_notes_section')).toEqual([{ prepId: 'prep-1', sectionHash: sectionHash(goals), contentPreview: goals }]);

    const before = loads();
    press(card('Org chart'), 'Remove this section');
    await flush();
    expect(fakeCore.calls('remove_briefing_section')).toEqual([{ prepId: 'prep-1', sectionTitle: 'Visual aid: Org chart' }]);
    expect(fakeCore.calls('dismiss_notes_section')).toEqual([
      { prepId: 'prep-1', sectionHash: sectionHash('Visual aid: Org chart'), contentPreview: 'Visual aid: Org chart' },
    ]);
    expect(loads()).toBe(before + 1);
  });

  describe('All Knowledge', () => {
    async function openKnowledge(notes: GeneratedNotes = { notes: kBriefing }, over = {}) {
      const view = await show(notes, over);
      fireEvent.click(screen.getByRole('button', { name: /All Knowledge/ }));
      return { view, panel: screen.getByRole('region', { name: 'All Knowledge' }) };
    }
    const row = (text: string) => screen.getByText(text).closest('tr')!;

    it('lists people, then topics, skipping empty kinds and hidden facts', async () => {
      const { panel } = await openKnowledge({ notes: kBriefing, dismissed: ['dana_lee.email = dana@'] });
      expect(within(panel).getByRole('button', { name: /All Knowledge/ }).textContent).toContain('3 items');
      expect(within(panel).getAllByText(/^(PEOPLE|COMPANIES|TOPICS)$/).map((c) => c.textContent)).toEqual(['PEOPLE', 'TOPICS']);
      expect(within(panel).getByRole('group', { name: 'dana lee' }).querySelector('h4')?.textContent).toBe('Dana lee');
      expect(screen.queryByText('dana@northwind.test')).toBeNull();
      expect(within(row('CFO')).getByText('Role')).toBeTruthy();
    });

    it('adds a fact to the briefing: the chat, a generate 2 s later, a reload 5 s after that', async () => {
      await openKnowledge();
      press(row('CFO'), 'Add to briefing');
      await flush();
      expect(fakeCore.calls('chat_prep')[0].message).toBe(
        'Add this to the meeting briefing with relevant context for why it matters: dana lee - role: CFO');
      await advance(1_999);
      expect(fakeCore.calls('generate_notes_now')).toEqual([]);
      await advance(1);
      expect(fakeCore.calls('generate_notes_now')).toEqual([{ prepId: 'prep-1' }]);
      const before = loads();
      await advance(4_999);
      expect(loads()).toBe(before);
      await advance(1);
      expect(loads()).toBe(before + 1);
    });

    it('digs deeper without a reload and hides a fact by its own hash', async () => {
      await openKnowledge();
      const before = loads();
      press(row('June 30'), 'Dig deeper — research related angles, news, and connections');
      await advance(10_000);
      expect(fakeCore.calls('chat_prep')[0].message).toBe(
        'Dig deeper into this: renewal deadline is "June 30". Research related angles, recent news, connected topics, and anything that would help me sound informed about this in the meeting. Store what you find.');
      expect(loads()).toBe(before);

      press(row('June 30'), 'Not relevant to this meeting');
      await flush();
      expect(fakeCore.calls('dismiss_notes_section')).toEqual([
        { prepId: 'prep-1', sectionHash: sectionHash('renewal.deadline=June 30'), contentPreview: 'renewal.deadline = June 30' },
      ]);
      expect(loads()).toBe(before + 1);
    });

    it('Undo within 4 s keeps a fact, and the minute reload inside the wait is skipped', async () => {
      await openKnowledge();
      await advance(57_000);
      const before = loads();
      press(row('CFO'), 'Delete permanently (4s to undo)');
      expect(screen.getByText('Removing...')).toBeTruthy();
      await advance(3_000);
      expect(loads()).toBe(before);
      fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
      expect(screen.getByText('CFO')).toBeTruthy();
      await advance(5_000);
      expect(fakeCore.calls('remove_fact')).toEqual([]);
      expect(loads()).toBe(before);
    });

    it('deletes a fact after 4 s and reloads; closing the view still completes it', async () => {
      const { view } = await openKnowledge();
      press(row('CFO'), 'Delete permanently (4s to undo)');
      const before = loads();
      await advance(4_000);
      expect(fakeCore.calls('remove_fact')).toEqual([{ factId: 'f1' }]);
      expect(loads()).toBe(before + 1);

      press(row('June 30'), 'Delete permanently (4s to undo)');
      view.unmount();
      await advance(4_000);
      expect(fakeCore.calls('remove_fact')).toEqual([{ factId: 'f1' }, { factId: 'f3' }]);
    });
  });

  it('sends an update and empties the box only on success', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await show({ notes: kBriefing }, { chat_prep: () => { throw new Error('Model not ready'); } });
    const box = screen.getByRole('textbox', { name: 'Update' }) as HTMLInputElement;
    expect((screen.getByRole('button', { name: 'Update' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(box, { target: { value: '  Revenue is $4.2M not $3M ' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await flush();
    expect(fakeCore.calls('chat_prep')).toEqual([{ prepId: 'prep-1', message: 'Revenue is $4.2M not $3M', history: '' }]);
    expect(log).toHaveBeenCalledWith('Failed to update notes:', expect.anything());
    expect(box.value).toBe('  Revenue is $4.2M not $3M ');

    core({ notes: kBriefing });
    fireEvent.click(screen.getByRole('button', { name: 'Update' }));
    await flush();
    expect(box.value).toBe('');
    const before = loads();
    await advance(3_000);
    expect(loads()).toBe(before + 1);
  });

  it('logs a failed load and reloads on the chat\'s window event', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await show({ notes: kBriefing }, { get_generated_notes: () => { throw new Error('Prep not found'); } });
    expect(log).toHaveBeenCalledWith('Failed to load notes:', expect.anything());
    expect(screen.getByText('No briefing yet')).toBeTruthy();
    core({ notes: kBriefing });
    act(() => {
      window.dispatchEvent(new CustomEvent('briefing-changed', { detail: { prepId: 'prep-1' } }));
    });
    await flush();
    expect(card('Goals')).toBeTruthy();
  });
});
