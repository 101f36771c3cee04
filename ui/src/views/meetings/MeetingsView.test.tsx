import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../../testing/fakeCore';
import { at, session } from '../../testing/meetings';
import { listFolded, MeetingsView, type MeetingsViewProps } from './MeetingsView';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);
process.env.TZ = 'Europe/Berlin';

function view(over: Partial<MeetingsViewProps> = {}) {
  const props: MeetingsViewProps = {
    onNewMeeting: vi.fn(), onPrepMeeting: vi.fn(), onSessionSelect: vi.fn(), onContinueMeeting: vi.fn(),
    onNewMeetingInStream: vi.fn(), onOpenSettings: vi.fn(), ...over,
  };
  return { props, ...render(<MeetingsView {...props} />) };
}

beforeEach(() => {
  fakeCore.reset();
  fakeCore.install({
    get_sessions: () => [session('a', at(8), at(9), { title: 'Retro' })],
    list_meeting_preps: () => [],
    list_meeting_streams: () => [],
    get_archived_count: () => 0,
    get_session_info: () => session('a', at(8), at(9), { title: 'Retro' }),
    get_meeting_notes: () => [],
    get_session_highlights: () => [],
    get_meeting_prep_by_session: () => null,
    get_meeting_sync_settings: () => ({ corporate: false }),
    get_session_commitments: () => [],
    get_people: () => [],
    get_session_topics: () => [],
    get_prep_notes_for_session: () => [],
  });
});

describe('whether the meeting list starts folded', () => {
  it.each([
    { what: 'the default window with the chat open', choice: null, view: 600, folded: true },
    { what: 'the default window with the chat closed', choice: null, view: 852, folded: false },
    { what: 'exactly room for the pane', choice: null, view: 700, folded: false },
    { what: 'a view not yet measured', choice: null, view: null, folded: false },
    { what: 'a list the user opened', choice: false, view: 600, folded: false },
    { what: 'a list the user folded', choice: true, view: 1400, folded: true },
  ])('$what', ({ choice, view, folded }) => {
    expect(listFolded(choice, view, 260)).toBe(folded);
  });
});

describe('MeetingsView', () => {
  it.each([
    { name: '400 px right stops at 500', moves: [400], want: '500px' },
    { name: 'far left stops at 180', moves: [-1000], want: '180px' },
    { name: 'a move back inside the range follows the pointer', moves: [400, 20], want: '280px' },
  ])('drags the column: $name', ({ moves, want }) => {
    view();
    const handle = screen.getByTestId('column-resize-handle');
    fireEvent.mouseDown(handle, { clientX: 260 });
    for (const dx of moves) fireEvent.mouseMove(document, { clientX: 260 + dx });
    fireEvent.mouseUp(document);
    fireEvent.mouseMove(document, { clientX: 0 });
    expect(screen.getByTestId('meeting-list-column').style.width).toBe(want);
  });

  it('collapses the list to a strip and opens it again at its width', async () => {
    view();
    fireEvent.click(screen.getByRole('button', { name: 'Hide meeting list' }));
    expect(screen.queryByTestId('meeting-list-column')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Show meeting list' }));
    expect(screen.getByTestId('meeting-list-column').style.width).toBe('260px');
  });

  it('opens a selected meeting, and a delete of it goes back home and reloads', async () => {
    const { props } = view();
    await screen.findByText('No meetings planned.');
    fireEvent.click(screen.getAllByText('Retro')[0]);
    expect(props.onSessionSelect).toHaveBeenCalledWith('a', 'Retro');
    expect(await screen.findByRole('button', { name: 'Back to meeting list' })).toBeTruthy();
    const loads = fakeCore.calls('get_sessions').length;
    fakeCore.install({ delete_session: () => null });
    fireEvent.contextMenu(screen.getAllByText('Retro')[0]);
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' })));
    expect(fakeCore.calls('delete_session')).toEqual([{ sessionId: 'a' }]);
    expect(await screen.findByRole('region', { name: 'Today' })).toBeTruthy();
    expect(fakeCore.calls('get_sessions').length).toBeGreaterThan(loads);
  });

  it('keeps the selection when a delete fails', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    fakeCore.install({ delete_session: () => { throw new Error('Failed to delete session: busy'); } });
    view({ initialSessionId: 'a' });
    await screen.findByRole('button', { name: 'Back to meeting list' });
    fireEvent.contextMenu((await screen.findAllByText('Retro'))[0]);
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' })));
    expect(error.mock.calls[0][0]).toBe('Failed to delete session:');
    expect(screen.getByRole('button', { name: 'Back to meeting list' })).toBeTruthy();
    expect(within(screen.getByTestId('meeting-list-column')).getByRole('alert').textContent).toBe('Failed to delete session: busy');
  });

  // The list's "Continue" and the detail's each say a refusal where they were pressed; the next
  // meeting opened does not carry the detail's.
  it('says why a continue was refused beside the control that asked, until another meeting opens', async () => {
    const refuse = () => Promise.reject(new Error('Session start already in progress'));
    view({ initialSessionId: 'a', onContinueMeeting: refuse });
    const column = () => within(screen.getByTestId('meeting-list-column'));
    fireEvent.click(await screen.findByTitle('Continue this meeting'));
    expect((await screen.findByRole('alert')).textContent).toBe('Session start already in progress');
    expect(column().queryByRole('alert')).toBeNull();
    fireEvent.click(column().getByRole('button', { name: 'Continue' }));
    await waitFor(() => expect(column().getByRole('alert').textContent).toBe('Session start already in progress'));
    expect(screen.getAllByRole('alert')).toHaveLength(2);
    fireEvent.click(screen.getByRole('button', { name: 'Back to meeting list' }));
    await screen.findByRole('region', { name: 'Today' });
    expect(screen.getAllByRole('alert')).toHaveLength(1);
  });
});
