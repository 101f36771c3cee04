import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../../testing/fakeCore';
import { at, session } from '../../testing/meetings';
import { meetingLength } from '../../text';
import { listDateLabel, loadSessionList } from './listModel';
import { MeetingListColumn, type MeetingListColumnProps } from './MeetingListColumn';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);
process.env.TZ = 'Europe/Berlin';

const now = at(10);
const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

describe('list labels', () => {
  it.each([
    { ago: 23 * 3_600_000, want: 'Today 11:00 AM' },
    { ago: 25 * 3_600_000, want: 'Yesterday' },
    { ago: 3 * 86_400_000, want: 'Sun' },
    { ago: 8 * 86_400_000, want: 'Jun 9' },
  ])('start $want', ({ ago, want }) => {
    expect(listDateLabel(now - ago, now)).toBe(want);
  });

  it.each([
    { seconds: 45, want: '45s' },
    { seconds: 59.9, want: '59s' },
    { seconds: 60, want: '1m' },
    { seconds: 59 * 60 + 59, want: '59m' },
    { seconds: 65 * 60, want: '1h 5m' },
    { seconds: 125 * 60, want: '2h 5m' },
  ])('duration $want', ({ seconds, want }) => {
    expect(meetingLength(seconds)).toBe(want);
  });
});

describe('loadSessionList', () => {
  beforeEach(() => fakeCore.reset());
  const sessions = [session('a', at(8), at(9)), session('b', at(7), at(8))];

  it('takes the semantic hits in hit order and never the plain search then, even when none match', async () => {
    fakeCore.install({ get_sessions: () => sessions, search_sessions: () => sessions });
    fakeCore.install({ search_semantic: () => [{ session_id: 'b' }, { session_id: 'gone' }, { session_id: 'a' }] });
    expect((await loadSessionList('q', fakeCore.invoke)).map((s) => s.id)).toEqual(['b', 'a']);
    fakeCore.install({ search_semantic: () => [{ session_id: 'gone' }] });
    expect(await loadSessionList('q', fakeCore.invoke)).toEqual([]);
    expect(fakeCore.calls('search_sessions')).toEqual([]);
  });

  it('falls back to the plain search when the semantic one fails or finds nothing', async () => {
    fakeCore.install({ search_sessions: () => [sessions[1]] });
    fakeCore.install({ search_semantic: () => { throw new Error('Semantic search is not available'); } });
    expect((await loadSessionList('q', fakeCore.invoke)).map((s) => s.id)).toEqual(['b']);
    fakeCore.install({ search_semantic: () => [] });
    expect((await loadSessionList('q', fakeCore.invoke)).map((s) => s.id)).toEqual(['b']);
  });
});

describe('MeetingListColumn', () => {
  beforeEach(() => {
    fakeCore.reset();
    vi.useFakeTimers();
    vi.setSystemTime(now);
    fakeCore.install({
      get_sessions: () => [],
      list_meeting_preps: () => [],
      list_meeting_streams: () => [],
      get_archived_count: () => 0,
    });
  });
  afterEach(() => vi.useRealTimers());

  function column(over: Partial<MeetingListColumnProps> = {}) {
    const props: MeetingListColumnProps = {
      selectedId: null, onSelect: vi.fn(), onDelete: vi.fn(), onRename: vi.fn(), onNewMeeting: vi.fn(), onPrepMeeting: vi.fn(),
      onContinueMeeting: vi.fn(), refreshKey: 0, ...over,
    };
    const view = render(<MeetingListColumn {...props} />);
    return { props, view };
  }
  const cards = () => screen.queryAllByRole('button').filter((b) => b.tagName === 'DIV');

  it('shows five of seven sessions, then all seven, then five again', async () => {
    fakeCore.install({ get_sessions: () => [1, 2, 3, 4, 5, 6, 7].map((n) => session(`s${n}`, at(9 - n), at(9 - n, 30))) });
    column();
    await flush();
    expect(cards()).toHaveLength(5);
    fireEvent.click(screen.getByRole('button', { name: 'Show older (2)' }));
    expect(cards()).toHaveLength(7);
    fireEvent.click(screen.getByRole('button', { name: 'Show fewer' }));
    expect(cards()).toHaveLength(5);
  });

  it('labels a card with its start and duration, and continues without selecting it', async () => {
    fakeCore.install({ get_sessions: () => [session('a', at(8, 55), at(10), { title: '' }), session('b', at(9, 59, 0, 15), null)] });
    const { props } = column();
    await flush();
    const [ended, open] = cards();
    expect(ended.textContent).toBe('Untitled meetingToday 08:55 AM1h 5mContinue');
    expect(open.textContent).toBe('Meeting bToday 09:59 AMLive');
    fireEvent.click(within(ended).getByRole('button', { name: 'Continue' }));
    expect(props.onContinueMeeting).toHaveBeenCalledWith('a');
    expect(props.onSelect).not.toHaveBeenCalled();
    fireEvent.click(ended);
    expect(props.onSelect).toHaveBeenCalledWith('a', 'Untitled meeting');
  });

  it('lists streams that hold sessions, and an empty stream still brings the Ungrouped caption', async () => {
    fakeCore.install({
      get_sessions: () => [session('a', at(8), at(9)), session('in', at(7), at(8), { stream_id: 'st1' })],
      list_meeting_streams: () => [{ id: 'st1', name: 'Weekly', session_count: 1 }, { id: 'st0', name: 'Empty', session_count: 0 }],
      get_stream_sessions: () => [session('in', at(7), at(8), { title: 'Week 1' })],
    });
    const { props } = column();
    await flush();
    expect(screen.queryByText('Empty')).toBeNull();
    expect(screen.getByText('Ungrouped')).toBeTruthy();
    expect(cards().map((c) => c.textContent?.startsWith('Meeting a'))).toEqual([true]);
    fireEvent.click(screen.getByText('Weekly'));
    await flush();
    expect(fakeCore.calls('get_stream_sessions')).toEqual([{ streamId: 'st1' }]);
    fireEvent.click(screen.getByText('Week 1'));
    expect(props.onSelect).toHaveBeenCalledWith('in', 'Week 1');
  });

  it('searches once the text settles for 300 ms and says when nothing is found', async () => {
    fakeCore.install({ search_semantic: () => [], search_sessions: () => [] });
    column();
    await flush();
    expect(screen.getByText('No meetings yet')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('Search meetings...'), { target: { value: ' plan ' } });
    await advance(299);
    expect(fakeCore.calls('search_sessions')).toEqual([]);
    await advance(1);
    expect(fakeCore.calls('search_sessions')).toEqual([{ query: 'plan' }]);
    expect(screen.getByText('No results')).toBeTruthy();
  });

  it('keeps the list it had when a load fails', async () => {
    let fail = false;
    fakeCore.install({ get_sessions: () => { if (fail) throw new Error('Failed to list sessions: locked'); return [session('a', at(8), at(9))]; } });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { props, view } = column();
    await flush();
    fail = true;
    view.rerender(<MeetingListColumn {...props} refreshKey={1} />);
    await flush();
    expect(cards()).toHaveLength(1);
    expect(error.mock.calls[0][0]).toBe('Failed to load sessions:');
  });

  it('restores the last archived session, hides the footer and reloads the list', async () => {
    let archived = [{ id: 'x', title: 'Old', started_at: '2026-06-01 09:00:00', archive_reason: '' }];
    fakeCore.install({
      get_archived_count: () => archived.length,
      get_archived_sessions: () => archived,
      unarchive_session: () => { archived = []; return null; },
    });
    column();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Show 1 archived' }));
    await flush();
    expect(screen.getByText('archived')).toBeTruthy();
    const loads = fakeCore.calls('get_sessions').length;
    fireEvent.click(screen.getByRole('button', { name: 'Restore' }));
    await flush();
    expect(fakeCore.calls('unarchive_session')).toEqual([{ sessionId: 'x' }]);
    expect(screen.queryByText(/archived/)).toBeNull();
    expect(fakeCore.calls('get_sessions').length).toBe(loads + 1);
  });

  it('selects a card on right press, then offers continue, rename and delete', async () => {
    fakeCore.install({ get_sessions: () => [session('a', at(8), null, { title: 'Live one' })] });
    const { props } = column();
    await flush();
    fireEvent.contextMenu(cards()[0], { clientX: 20, clientY: 30 });
    expect(props.onSelect).toHaveBeenCalledWith('a', 'Live one');
    expect(screen.getAllByRole('menuitem').map((m) => m.textContent)).toEqual(['Return Live', 'Rename', 'Delete']);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Rename' }));
    expect(props.onRename).toHaveBeenCalledWith('a', 'Live one');
    fireEvent.contextMenu(cards()[0]);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    expect(props.onDelete).toHaveBeenCalledWith('a');
  });
});
