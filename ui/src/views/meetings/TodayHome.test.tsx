import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../../testing/fakeCore';
import { at, coreUtc, prep, session } from '../../testing/meetings';
import { TodayHome } from './TodayHome';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);
process.env.TZ = 'Europe/Berlin';

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

function home(over: Partial<Parameters<typeof TodayHome>[0]> = {}) {
  const props = {
    onNewMeeting: vi.fn(), onPrepMeeting: vi.fn(), onOpenSession: vi.fn(), onReturnToSession: vi.fn(), refreshKey: 0, ...over,
  };
  render(<TodayHome {...props} />);
  return props;
}

const heading = () => screen.getByRole('heading', { level: 1 }).textContent;

beforeEach(() => {
  fakeCore.reset();
  vi.useFakeTimers();
  vi.setSystemTime(at(10));
  fakeCore.install({ list_meeting_preps: () => [], get_sessions: () => [] });
});
afterEach(() => vi.useRealTimers());

describe('TodayHome', () => {
  it('turns the greeting at noon within one clock renewal', async () => {
    vi.setSystemTime(at(11, 59, 0, 50));
    home();
    await flush();
    expect(heading()).toBe('Good morning. The room is quiet.');
    await advance(30_000);
    expect(heading()).toBe('Good afternoon. The room is quiet.');
  });

  it('shows the live session in place of the up-next prep, and counts its minutes', async () => {
    fakeCore.install({
      list_meeting_preps: () => [prep('p1', { scheduled_start_at: coreUtc(at(15)), title: 'Board' }), prep('old', { status: 'done' })],
      get_sessions: () => [session('stale', at(16, 0, -1), null), session('live', at(9, 20), null, { total_segments: 12, title: '' })],
    });
    const props = home();
    await flush();
    expect(heading()).toBe('Good morning. One thing on the table.');
    expect(screen.queryByText('Board')).toBeNull();
    expect(screen.getByText('40m · 12 segments')).toBeTruthy();
    fireEvent.click(screen.getByText('In progress'));
    expect(props.onReturnToSession).toHaveBeenCalledWith('live');
  });

  it('offers the empty card with the room quiet, and lists only closed sessions with segments', async () => {
    fakeCore.install({
      get_sessions: () => [
        session('a', at(8), at(9, 30), { title: 'Standup', total_segments: 12 }),
        session('b', at(9, 0, -1), at(9, 10, -1), { title: 'Silent', total_segments: 0 }),
      ],
    });
    home({ onOpenSettings: vi.fn() });
    await flush();
    expect(screen.getByText('No meetings planned.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Accounts & Integrations' })).toBeTruthy();
    const recent = screen.getByRole('region', { name: 'Recently closed' });
    expect(recent.textContent).toContain('Recently closed · last meeting');
    expect(recent.textContent).toContain('1h 30m');
    expect(recent.textContent).not.toContain('Silent');
  });

  it('drops a prep from the page once its deletion reports success, not before', async () => {
    fakeCore.install({ list_meeting_preps: () => [prep('p1', { title: 'Keep' }), prep('p2', { title: 'Drop' })] });
    let ok = false;
    home({ onDeletePrep: async () => ok });
    await flush();
    const deleteFirst = () => fireEvent.click(screen.getAllByRole('button', { name: 'Delete upcoming meeting' })[1]);
    deleteFirst();
    await flush();
    expect(screen.getByText('Drop')).toBeTruthy();
    ok = true;
    deleteFirst();
    await flush();
    expect(screen.queryByText('Drop')).toBeNull();
  });
});

describe('TodayHome search', () => {
  const type = (text: string) => fireEvent.change(screen.getByPlaceholderText('Search meetings...'), { target: { value: text } });

  it('settles after 250 ms and falls back to the plain search when the semantic one fails', async () => {
    fakeCore.install({
      search_semantic: () => { throw new Error('Semantic search is not available'); },
      search_sessions: () => [session('a', at(8), at(9, 30), { title: 'Budget review' }), session('b', at(9), null, { title: '' })],
    });
    const props = home();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Search meetings' }));
    type('budget q');
    expect(screen.getByText('Results for "budget q"')).toBeTruthy();
    await advance(249);
    expect(fakeCore.calls('search_semantic')).toEqual([]);
    await advance(1);
    expect(fakeCore.calls('search_semantic')).toEqual([{ query: 'budget q' }]);
    const results = screen.getByRole('region', { name: 'Search' });
    expect(results.textContent).toContain('Closed Today · 09:30 AM');
    expect(results.textContent).toContain('Untitled meetingMeeting');
    fireEvent.click(screen.getByText('Budget review'));
    expect(props.onOpenSession).toHaveBeenCalledWith('a');
  });

  it('keeps the newer query when an older answer comes back last', async () => {
    const pending: Record<string, (v: unknown) => void> = {};
    fakeCore.install({
      search_semantic: () => [],
      search_sessions: ({ query }) => new Promise((resolve) => { pending[String(query)] = resolve; }),
    });
    home();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Search meetings' }));
    type('alpha');
    await advance(250);
    type('beta');
    await advance(250);
    await act(async () => pending.beta([session('b', at(8), at(9), { title: 'Beta call' })]));
    await act(async () => pending.alpha([session('a', at(8), at(9), { title: 'Alpha call' })]));
    expect(screen.getByText('Beta call')).toBeTruthy();
    expect(screen.queryByText('Alpha call')).toBeNull();
  });

  it('finds preps in the page and says when nothing matches', async () => {
    fakeCore.install({
      list_meeting_preps: () => [prep('p1', { title: 'Vendor sync', calendar_name: 'Google Calendar' })],
      search_semantic: () => [],
      search_sessions: () => [],
    });
    home();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Search meetings' }));
    type('GOOGLE');
    await advance(250);
    expect(screen.getByRole('region', { name: 'Search' }).textContent).toContain('Vendor sync');
    type('nothing');
    await advance(250);
    expect(screen.getByText('No matching meetings yet.')).toBeTruthy();
  });
});
