import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LiveCard, SessionInfo, SessionTopic } from '../../ipc-types';
import { ClosableWindow } from '../../boot/WindowClosed';
import { fakeCore } from '../../testing/fakeCore';
import { HudAnswerCards } from './HudAnswerCards';
import { HudContextStrip } from './HudContextStrip';
import { HudControlBar } from './HudControlBar';
import { cardAge, clockText, currentTopic, sessionStartMs, stripLine, topicMinutes } from './hudModel';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

const kNow = Date.parse('2025-03-12T15:00:00Z');

function card(id: string, p: Partial<LiveCard> = {}): LiveCard {
  return { id, type: 'suggest', headline: `headline ${id}`, created_at: '2025-03-12 14:59:55', ...p };
}

function session(id: string, started_at = '2025-03-12 14:30:00', ended_at: string | null = null): SessionInfo {
  return { id, title: null, started_at, ended_at, total_segments: 0 };
}

describe('rules', () => {
  it.each([
    { text: '2025-03-12 14:30:00', want: '2025-03-12T14:30:00.000Z' },
    { text: '2025-03-12T14:30:00', want: '2025-03-12T14:30:00.000Z' },
    { text: '2025-03-12T14:30:00Z', want: '2025-03-12T14:30:00.000Z' },
    { text: '2025-03-12T16:30:00+02:00', want: '2025-03-12T14:30:00.000Z' },
    { text: '2025-03-12T09:30:00-0500', want: '2025-03-12T14:30:00.000Z' },
  ])('session start $text', ({ text, want }) => {
    expect(new Date(sessionStartMs(text, kNow)).toISOString()).toBe(want);
  });

  it('a session without a start starts now', () => {
    expect(sessionStartMs(null, kNow)).toBe(kNow);
  });

  it.each([
    [61 * 60 + 5, '1:01:05'],
    [59 * 60 + 59, '59:59'],
    [0, '00:00'],
    [3600, '1:00:00'],
  ])('clock of %s s: %s', (s, want) => expect(clockText(s)).toBe(want));

  it.each([
    [null, 'just now'],
    ['2025-03-12 14:59:51', 'just now'],
    ['2025-03-12 14:59:15', '45s ago'],
    ['2025-03-12 14:55:00', '5m ago'],
    ['2025-03-12 12:59:00', '2h ago'],
  ])('age of a card created %s: %s', (createdAt, want) => expect(cardAge(createdAt, kNow)).toBe(want));

  it.each([
    { name: 'an open topic from 120 s at 400 s', topics: [{ id: 'a', topic_name: 'a', start_time: 0, end_time: 120 }, { id: 'b', topic_name: 'b', start_time: 120, end_time: null }], want: 'b', minutes: 4 },
    { name: 'a last topic from 120 to 300 s', topics: [{ id: 'a', topic_name: 'a', start_time: 0, end_time: 120 }, { id: 'b', topic_name: 'b', start_time: 120, end_time: 300 }], want: 'b', minutes: 3 },
    { name: 'an end beyond the clock counts to the clock', topics: [{ id: 'a', topic_name: 'a', start_time: 100, end_time: 900 }], want: 'a', minutes: 5 },
  ])('$name', ({ topics, want, minutes }) => {
    const topic = currentTopic(topics as SessionTopic[])!;
    expect(topic.id).toBe(want);
    expect(topicMinutes(topic, 400)).toBe(minutes);
  });

  it.each([
    { name: 'depth first', cards: [card('a', { depth: 'Pricing', triggered_by: 'q' })], want: { topic: 'Pricing', asked: 'headline a' } },
    { name: 'else triggered_by', cards: [card('a', { triggered_by: 'Hiring' })], want: { topic: 'Hiring', asked: 'headline a' } },
    { name: 'newest suggestion only, other types skipped', cards: [card('x', { type: 'alert', depth: 'No' }), card('a', { depth: 'Yes' })], want: { topic: 'Yes', asked: 'headline a' } },
    { name: 'a suggestion without a topic', cards: [card('a')], want: null },
    { name: 'no suggestion', cards: [card('x', { type: 'commitment', depth: 'No' })], want: null },
  ])('strip line: $name', ({ cards, want }) => {
    expect(stripLine(cards)).toEqual(want);
  });
});

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

beforeEach(() => {
  fakeCore.reset();
  vi.useFakeTimers({ now: kNow });
});
afterEach(() => vi.useRealTimers());

function installCore() {
  const core = {
    sessions: [session('s1')] as SessionInfo[],
    cards: [] as LiveCard[],
    topics: [] as SessionTopic[],
    refuse: new Set<string>(),
  };
  const answer = (name: string, value: () => unknown) => () => {
    if (core.refuse.has(name)) throw new Error('refused');
    return value();
  };
  fakeCore.install({
    get_sessions: () => core.sessions,
    get_active_cards: answer('get_active_cards', () => core.cards),
    get_session_topics: answer('get_session_topics', () => core.topics),
    dismiss_card: answer('dismiss_card', () => null),
    add_meeting_note: answer('add_meeting_note', () => 'n1'),
    stop_session: answer('stop_session', () => null),
    exit_focused_mode: answer('exit_focused_mode', () => null),
    pause_session: answer('pause_session', () => null),
    resume_session: answer('resume_session', () => null),
    set_mic_muted: answer('set_mic_muted', () => null),
  });
  return core;
}

async function mount(ui: React.ReactElement) {
  const view = render(ui);
  await advance(0);
  await advance(0);
  return view;
}

const nudgeLabels = () => screen.queryAllByTestId('nudge').map((n) => n.textContent?.match(/^×?(CUE|CALLBACK|WATCH)/)?.[1]);

describe('answer cards', () => {
  it('stops every poll and says it is closed once the core withdraws its token', async () => {
    const core = installCore();
    core.cards = [card('a')];
    await mount(
      <ClosableWindow>
        <HudAnswerCards />
      </ClosableWindow>,
    );
    expect(screen.getByText('headline a')).toBeTruthy();
    fakeCore.withdrawWindow();
    await advance(0);
    expect(screen.getByRole('status').textContent).toBe('This window was closed by Qel.');
    const calls = fakeCore.invoke.mock.calls.length;
    await advance(60_000);
    expect(fakeCore.invoke.mock.calls.length).toBe(calls);
  });

  it('stacks five suggestions as three cards and "+2 more", and moves the next up on dismiss', async () => {
    const core = installCore();
    core.cards = ['a', 'b', 'c', 'd', 'e'].map((id) => card(id));
    core.cards.splice(1, 0, card('other', { type: 'alert' }), card('promise', { type: 'commitment' }));
    await mount(<HudAnswerCards />);
    expect(nudgeLabels()).toEqual(['CUE', 'CALLBACK', 'WATCH']);
    expect(screen.getByText('headline a')).toBeTruthy();
    expect(screen.queryByText('headline other')).toBeNull();
    expect(screen.getByText('+2 more in stack')).toBeTruthy();
    expect(screen.getByText('· 5 nudges')).toBeTruthy();
    fireEvent.click(screen.getByText('USED IT'));
    expect(screen.queryByText('headline a')).toBeNull();
    expect(screen.getAllByTestId('nudge')[0].textContent).toContain('headline b');
    expect(screen.getByText('+1 more in stack')).toBeTruthy();
    expect(fakeCore.calls('dismiss_card')).toEqual([{ cardId: 'a' }]);
  });

  it('keeps a dismissed card hidden when the core refuses the dismissal', async () => {
    const core = installCore();
    core.cards = [card('a'), card('b')];
    core.refuse.add('dismiss_card');
    await mount(<HudAnswerCards />);
    fireEvent.click(screen.getByText('SKIP'));
    await advance(2000);
    expect(screen.queryByText('headline a')).toBeNull();
  });

  it('shows the clock from the session start read as UTC, and the topic time', async () => {
    const core = installCore();
    core.sessions = [session('s1', '2025-03-12 14:53:20')];
    core.topics = [{ id: 't', topic_name: 'Budget', start_time: 120, end_time: null }];
    await mount(<HudAnswerCards />);
    expect(screen.getByTestId('hud-clock').textContent).toBe('06:40');
    expect(screen.getByText('4m on this')).toBeTruthy();
    expect(screen.getByText('Qel is listening.')).toBeTruthy();
    expect(screen.getByText(/Nudges will land here/)).toBeTruthy();
    await advance(1000);
    expect(screen.getByTestId('hud-clock').textContent).toBe('06:41');
  });

  it('reloads at once on "cards-updated" for its session only', async () => {
    const core = installCore();
    await mount(<HudAnswerCards />);
    const before = fakeCore.calls('get_active_cards').length;
    core.cards = [card('a')];
    await act(async () => fakeCore.push('cards-updated', { session_id: 'other' }));
    expect(fakeCore.calls('get_active_cards')).toHaveLength(before);
    await act(async () => fakeCore.push('cards-updated', { session_id: 's1' }));
    await advance(0);
    expect(screen.getByText('headline a')).toBeTruthy();
  });

  it('files quick notes with their tags, and nothing without a session', async () => {
    const core = installCore();
    const view = await mount(<HudAnswerCards />);
    for (const label of ['NOTE', 'FLAG', 'ACTION']) fireEvent.click(screen.getByText(label));
    expect(fakeCore.calls('add_meeting_note')).toEqual([
      { sessionId: 's1', text: '(quick note)', timestampSeconds: null, linkedSegmentSeq: null, tags: 'note' },
      { sessionId: 's1', text: '(flagged from HUD)', timestampSeconds: null, linkedSegmentSeq: null, tags: 'flag' },
      { sessionId: 's1', text: '(action item)', timestampSeconds: null, linkedSegmentSeq: null, tags: 'action' },
    ]);
    view.unmount();
    core.sessions = [];
    await mount(<HudAnswerCards />);
    expect(screen.getByText('No active session. Start a recording to see live nudges.')).toBeTruthy();
    fireEvent.click(screen.getByText('NOTE'));
    expect(fakeCore.calls('add_meeting_note')).toHaveLength(3);
  });

  it('clears cards when the session ends', async () => {
    const core = installCore();
    core.cards = [card('a')];
    await mount(<HudAnswerCards />);
    core.sessions = [session('s1', '2025-03-12 14:30:00', '2025-03-12 15:00:03')];
    await advance(5000);
    expect(screen.queryByText('headline a')).toBeNull();
    expect(screen.getByText('No active session. Start a recording to see live nudges.')).toBeTruthy();
  });

  it('hides to a pill and comes back; END stops the session', async () => {
    const core = installCore();
    core.cards = [card('a')];
    await mount(<HudAnswerCards />);
    fireEvent.click(screen.getByTitle('Hide (panic) — collapses to tiny menubar pill'));
    expect(screen.queryByText('LIVE')).toBeNull();
    expect(screen.getByTitle('Show HUD').textContent).toContain('1 nudge');
    fireEvent.click(screen.getByTitle('Show HUD'));
    fireEvent.click(screen.getByText('END'));
    expect(fakeCore.calls('stop_session')).toHaveLength(1);
  });

  it('collapses and expands the cards', async () => {
    const core = installCore();
    core.cards = [card('a')];
    await mount(<HudAnswerCards />);
    fireEvent.click(screen.getByText('COLLAPSE ↑'));
    expect(screen.queryByText('headline a')).toBeNull();
    fireEvent.click(screen.getByTitle('Expand cards'));
    expect(screen.getByText('headline a')).toBeTruthy();
  });
});

describe('control bar', () => {
  it('keeps its state when the core refuses a pause', async () => {
    const core = installCore();
    core.refuse.add('pause_session');
    await mount(<HudControlBar />);
    fireEvent.click(screen.getByText('⏸ Pause'));
    await advance(0);
    expect(screen.getByText('⏸ Pause')).toBeTruthy();
    core.refuse.clear();
    fireEvent.click(screen.getByText('⏸ Pause'));
    await advance(0);
    expect(screen.getByText('▶ Resume')).toBeTruthy();
  });

  it('stops its clock while paused', async () => {
    installCore();
    await mount(<HudControlBar />);
    await advance(3000);
    fireEvent.click(screen.getByText('⏸ Pause'));
    await advance(0);
    await advance(5000);
    expect(screen.getByTestId('bar-clock').textContent).toBe('00:03');
  });

  it('puts the muted flag back when the core refuses', async () => {
    const core = installCore();
    await mount(<HudControlBar />);
    fireEvent.click(screen.getByText('🎙 Mic'));
    expect(screen.getByText('🔇 Muted')).toBeTruthy();
    await advance(0);
    expect(fakeCore.calls('set_mic_muted')).toEqual([{ muted: true }]);
    core.refuse.add('set_mic_muted');
    fireEvent.click(screen.getByText('🔇 Muted'));
    await advance(0);
    expect(screen.getByText('🔇 Muted')).toBeTruthy();
  });
});

describe('context strip', () => {
  it.each([
    { name: 'topic and question of the newest suggestion', sessions: [session('s1')], cards: [card('a', { depth: 'Pricing' })], want: 'Topic:PricingAsked:headline a' },
    { name: 'a session without a suggestion', sessions: [session('s1')], cards: [card('a', { type: 'alert', depth: 'X' })], want: 'Listening...' },
    { name: 'no session', sessions: [], cards: [card('a', { depth: 'Pricing' })], want: 'No active session' },
  ])('$name', async ({ sessions, cards, want }) => {
    const core = installCore();
    core.sessions = sessions;
    core.cards = cards;
    const view = await mount(<HudContextStrip />);
    expect(view.container.textContent).toBe(want);
  });
});
