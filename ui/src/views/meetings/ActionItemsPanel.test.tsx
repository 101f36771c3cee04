import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Commitment, Person } from '../../ipc-types';
import { fakeCore } from '../../testing/fakeCore';
import { ActionItemsPanel, ownerChipText, peopleChips, SLIDE_OUT_MS } from './ActionItemsPanel';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

const item = (id: string, over: Partial<Commitment> = {}): Commitment => ({
  id, type: 'action_item', description: `Do ${id}`, assignee: null, owner: null, mine: null, ...over,
});
const person = (id: string, name: string): Person => ({ id, name });

describe('owner chip and people chips', () => {
  it.each([
    { over: { assignee: ' Dana ', owner: 'Lee' }, want: 'Dana' },
    { over: { assignee: '  ', owner: ' Lee ' }, want: 'Lee' },
    { over: { assignee: null, owner: '' }, want: 'Assign' },
  ])('$want', ({ over, want }) => {
    expect(ownerChipText(item('a', over))).toBe(want);
  });

  it('offers at most five people whose names hold the text, any case, in list order', () => {
    const people = ['Ann', 'Joanna', 'Hannah', 'Anouk', 'Dana', 'Nan', 'Bob'].map((n, i) => person(`p${i}`, n));
    expect(peopleChips(people, ' AN ').map((p) => p.name)).toEqual(['Ann', 'Joanna', 'Hannah', 'Anouk', 'Dana']);
    expect(peopleChips(people, '').map((p) => p.name)).toEqual(['Ann', 'Joanna', 'Hannah', 'Anouk', 'Dana']);
    expect(peopleChips(people, 'bo').map((p) => p.name)).toEqual(['Bob']);
  });
});

describe('ActionItemsPanel', () => {
  beforeEach(() => {
    fakeCore.reset();
    fakeCore.install({
      get_session_commitments: () => [item('a', { owner: 'Lee' }), item('b'), item('c', { type: 'decision' })],
      get_people: () => [person('p1', 'Dana')],
    });
  });
  afterEach(() => vi.useRealTimers());

  const card = (text: string) => screen.getByText(text).closest('[data-testid="action-item"]') as HTMLElement;

  it('lists only action items, asking about the ones nobody owns', async () => {
    render(<ActionItemsPanel sessionId="s1" />);
    expect(await screen.findByText('Do a')).toBeTruthy();
    expect(screen.queryByText('Do c')).toBeNull();
    expect(within(card('Do a')).getByText('Yours?')).toBeTruthy();
    expect(within(card('Do a')).getByTitle('Change owner').textContent).toBe('Lee');
    expect(within(card('Do b')).getByText('Is this yours?')).toBeTruthy();
    expect(fakeCore.calls('get_session_commitments')).toEqual([{ sessionId: 's1', status: 'open' }]);
  });

  it('draws nothing when the meeting has no action items or the load fails', async () => {
    fakeCore.install({ get_session_commitments: () => { throw new Error('locked'); } });
    const { container } = render(<ActionItemsPanel sessionId="s1" />);
    await act(async () => undefined);
    expect(container.innerHTML).toBe('');
  });

  it('creates a typed person, assigns the item and puts the person first', async () => {
    fakeCore.install({
      upsert_person_by_name: ({ name }) => person('p9', String(name)),
      update_commitment_assignee: ({ assigneeName }) => item('b', { assignee: String(assigneeName) }),
    });
    render(<ActionItemsPanel sessionId="s1" />);
    fireEvent.click(within(await screen.findByText('Do b').then(() => card('Do b'))).getByTitle('Change owner'));
    const input = screen.getByPlaceholderText('Person name');
    fireEvent.change(input, { target: { value: '  Priya ' } });
    await act(async () => fireEvent.keyDown(input, { key: 'Enter' }));
    expect(fakeCore.calls('upsert_person_by_name')).toEqual([{ name: 'Priya', sessionId: 's1' }]);
    expect(fakeCore.calls('update_commitment_assignee')).toEqual([{ commitmentId: 'b', assigneePersonId: 'p9', assigneeName: 'Priya' }]);
    expect(screen.queryByPlaceholderText('Person name')).toBeNull();
    expect(within(card('Do b')).getByTitle('Change owner').textContent).toBe('Priya');
    fireEvent.click(within(card('Do a')).getByTitle('Change owner'));
    expect(within(screen.getByLabelText('People')).getAllByRole('button').map((b) => b.textContent)).toEqual(['Priya', 'Dana']);
  });

  it('does nothing for a blank name and keeps the editor open when the save fails', async () => {
    fakeCore.install({ upsert_person_by_name: () => { throw new Error('Failed to upsert person'); } });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(<ActionItemsPanel sessionId="s1" />);
    await screen.findByText('Do b');
    fireEvent.click(within(card('Do b')).getByTitle('Change owner'));
    const input = screen.getByPlaceholderText('Person name');
    fireEvent.change(input, { target: { value: '   ' } });
    expect(screen.getByRole('button', { name: 'Save owner' })).toHaveProperty('disabled', true);
    await act(async () => fireEvent.keyDown(input, { key: 'Enter' }));
    expect(fakeCore.calls('upsert_person_by_name')).toEqual([]);
    fireEvent.change(input, { target: { value: 'Priya' } });
    await act(async () => fireEvent.keyDown(input, { key: 'Enter' }));
    expect(fakeCore.calls('upsert_person_by_name')).toHaveLength(1);
    expect(screen.getByPlaceholderText('Person name')).toBeTruthy();
  });

  it('marks an item as mine from the answer', async () => {
    fakeCore.install({ set_commitment_mine: () => item('b', { mine: true }) });
    render(<ActionItemsPanel sessionId="s1" />);
    await screen.findByText('Do b');
    await act(async () => fireEvent.click(within(card('Do b')).getByTitle('This action item is mine')));
    expect(within(card('Do b')).getByTitle('This action item is mine').getAttribute('aria-pressed')).toBe('true');
    expect(fakeCore.calls('set_commitment_mine')).toEqual([{ commitmentId: 'b', mine: true }]);
  });

  it.each([
    { name: 'accepted', fail: false, stays: false },
    { name: 'refused by the core', fail: true, stays: true },
  ])('slides a "Not mine" item out at once; $name', async ({ fail, stays }) => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let answer: { resolve: (v: unknown) => void; reject: (e: unknown) => void } | null = null;
    fakeCore.install({ set_commitment_mine: () => new Promise((resolve, reject) => { answer = { resolve, reject }; }) });
    render(<ActionItemsPanel sessionId="s1" />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(within(card('Do b')).getByTitle('This action item is not mine'));
    expect(card('Do b').dataset.leaving).toBe('true');
    await act(() => vi.advanceTimersByTimeAsync(SLIDE_OUT_MS));
    expect(screen.queryByText('Do b')).toBeNull();
    await act(async () => (fail ? answer!.reject(new Error('Failed to update commitment ownership')) : answer!.resolve(item('b', { mine: false }))));
    expect(screen.queryByText('Do b') !== null).toBe(stays);
    if (stays) expect(card('Do b').dataset.leaving).toBeUndefined();
  });

  it('keeps a refused "Not mine" item even when the refusal beats the slide', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    fakeCore.install({ set_commitment_mine: () => { throw new Error('Failed to update commitment ownership'); } });
    render(<ActionItemsPanel sessionId="s1" />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(within(card('Do b')).getByTitle('This action item is not mine'));
    await act(() => vi.advanceTimersByTimeAsync(SLIDE_OUT_MS * 2));
    expect(screen.getByText('Do b')).toBeTruthy();
  });
});
