import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { MeetingNote } from '../../ipc-types';
import { fakeCore } from '../../testing/fakeCore';
import { at, finalTranscript, session } from '../../testing/meetings';
import { detailDuration, splitDocument } from './detailModel';
import { MeetingDetailView } from './MeetingDetailView';
import { syncStateFor } from './WorkspaceSyncBlock';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);
process.env.TZ = 'Europe/Berlin';

const note = (id: string, text: string, tags: string | null = null): MeetingNote => ({
  id, session_id: 'a', text, timestamp_seconds: 0, linked_segment_seq: null, tags, created_at: '2026-06-17 08:00:00',
});

beforeEach(() => {
  fakeCore.reset();
  fakeCore.install({
    get_session_info: () => session('a', at(9), at(10, 30), { title: 'Quarterly plan' }),
    get_meeting_notes: () => [],
    get_session_highlights: () => [],
    get_meeting_prep_by_session: () => null,
    get_meeting_sync_settings: () => ({ corporate: false, auto: false, include_raw: false }),
    get_session_commitments: () => [],
    get_people: () => [],
    get_session_topics: () => [],
    get_prep_notes_for_session: () => [],
  });
});

describe('detailDuration', () => {
  it.each([
    { minutes: 59, want: '59m' },
    { minutes: 59.99, want: '59m' },
    { minutes: 60, want: '1h 0m' },
    { minutes: 61, want: '1h 1m' },
    { minutes: 59 / 60, want: '59s' },
    { minutes: 7 / 60, want: '7s' },
    { minutes: 0, want: '0s' },
    { minutes: null, want: 'In progress' },
  ])('$minutes minutes → $want', ({ minutes, want }) => {
    const end = minutes === null ? null : at(9) + minutes * 60_000;
    expect(detailDuration(session('a', at(9), end), at(12))).toBe(want);
  });
});

describe('splitDocument', () => {
  it('takes the first note tagged as the document and leaves it out of the notes', () => {
    const doc = note('d', 'doc', '["ai","meeting-document"]');
    const later = note('e', 'second doc', '["meeting-document"]');
    const mine = note('u', 'Ask legal', 'not json');
    expect(splitDocument([mine, doc, later])).toEqual({ document: doc, shown: [mine, later] });
    expect(splitDocument([mine])).toEqual({ document: null, shown: [mine] });
  });
});

describe('MeetingDetailView', () => {
  it('says when the full transcript stopped, and makes it on the user\'s click', async () => {
    fakeCore.install({
      get_final_transcript_state: () => finalTranscript('stopped', { can_start: true }),
      start_final_transcript: () => finalTranscript('running'),
    });
    render(<MeetingDetailView sessionId="a" />);
    expect(await screen.findByText(/^Making the full transcript was cut short three times/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Make the full transcript' }));
    expect(await screen.findByText('Making the full transcript: getting the recording ready.')).toBeTruthy();
    expect(fakeCore.calls('start_final_transcript')).toEqual([{ sessionId: 'a' }]);
    expect(screen.queryByRole('button', { name: 'Make the full transcript' })).toBeNull();
  });

  it('shows why the core refused to make the full transcript, where the user pressed', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const gone = 'The recording of this meeting is no longer kept';
    fakeCore.install({
      get_final_transcript_state: () => finalTranscript('stopped', { can_start: true }),
      start_final_transcript: () => { throw new Error(gone); },
    });
    render(<MeetingDetailView sessionId="a" />);
    fireEvent.click(await screen.findByRole('button', { name: 'Make the full transcript' }));
    expect((await screen.findByRole('alert')).textContent).toBe(gone);
  });

  it('says nothing of a meeting whose full transcript is done', async () => {
    fakeCore.install({ get_final_transcript_state: () => finalTranscript('done') });
    render(<MeetingDetailView sessionId="a" />);
    await screen.findByText('Quarterly plan');
    await waitFor(() => expect(fakeCore.calls('get_final_transcript_state')).toEqual([{ sessionId: 'a' }]));
    expect(screen.queryByRole('button', { name: 'Make the full transcript' })).toBeNull();
    expect(screen.queryByText(/full transcript/)).toBeNull();
  });

  it('says how much of a stored meeting the disk could not take', async () => {
    fakeCore.install({ get_final_transcript_state: () => finalTranscript('done', { unsaved_seconds: 41.6 }) });
    render(<MeetingDetailView sessionId="a" />);
    expect((await screen.findByTestId('meeting-unsaved')).textContent).toBe(
      "42 s of this meeting's recording could not be saved (the disk was full or read-only); the transcript has silence there.",
    );
  });

  it('shows a start stored as UTC text in local time', async () => {
    // 23:30 UTC on the 16th is already the 17th in Berlin.
    fakeCore.install({ get_session_info: () => ({ ...session('a', 0, null), started_at: '2026-06-16 23:30:00', ended_at: null }) });
    render(<MeetingDetailView sessionId="a" />);
    expect((await screen.findByTestId('meeting-when')).textContent).toBe('Jun 17, 2026 · In progress');
  });

  it('says so when the meeting is gone', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    fakeCore.install({ get_session_info: () => { throw new Error('Session not found: a'); } });
    render(<MeetingDetailView sessionId="a" />);
    expect(await screen.findByText('Meeting not found')).toBeTruthy();
    expect(error.mock.calls[0][0]).toBe('Failed to load meeting detail:');
  });

  it('stores a trimmed new title and keeps the old one for a blank', async () => {
    fakeCore.install({ update_session_title: () => null });
    render(<MeetingDetailView sessionId="a" />);
    fireEvent.click(await screen.findByText('Quarterly plan'));
    const input = screen.getByRole('textbox', { name: 'Meeting title' });
    fireEvent.change(input, { target: { value: '   ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(screen.getByText('Quarterly plan')).toBeTruthy();
    fireEvent.click(screen.getByText('Quarterly plan'));
    fireEvent.change(screen.getByRole('textbox', { name: 'Meeting title' }), { target: { value: ' Q3 plan ' } });
    fireEvent.blur(screen.getByRole('textbox', { name: 'Meeting title' }));
    expect(await screen.findByText('Q3 plan')).toBeTruthy();
    expect(fakeCore.calls('update_session_title')).toEqual([{ sessionId: 'a', title: 'Q3 plan' }]);
  });

  it('shows the meeting document in place of the notes', async () => {
    fakeCore.install({
      get_meeting_notes: () => [note('d', '## Outcome\nShip the pilot in July', '["meeting-document"]'), note('u', 'Ask legal', 'not json')],
    });
    render(<MeetingDetailView sessionId="a" />);
    expect(await screen.findByText('Ship the pilot in July')).toBeTruthy();
    expect(screen.getAllByText(/Ship the pilot in July/)).toHaveLength(1);
  });

  it.each([
    { name: 'no prep', prep: null, tabs: false },
    { name: 'a prep whose briefing is blank', prep: { title: 'Renewal', generated_notes: '  \n ' }, tabs: false },
    { name: 'a prep with a briefing', prep: { title: 'Renewal', generated_notes: '## Goals\n- Close' }, tabs: true },
  ])('offers the Notes | Briefing switch only with briefing content: $name', async ({ prep, tabs }) => {
    fakeCore.install({ get_meeting_prep_by_session: () => prep });
    render(<MeetingDetailView sessionId="a" />);
    await screen.findByText('Quarterly plan');
    expect(screen.queryByRole('tab', { name: 'Briefing' }) !== null).toBe(tabs);
    if (!tabs) return;
    fireEvent.click(screen.getByRole('tab', { name: 'Briefing' }));
    expect(screen.getByText('Read-only')).toBeTruthy();
    expect(screen.getByText('Close')).toBeTruthy();
  });

  it('lists the documents of the prep the meeting was recorded for', async () => {
    fakeCore.install({
      get_meeting_prep_by_session: () => ({ id: 'p1', title: 'Renewal', generated_notes: '' }),
      get_prep_document_status: ({ prepId }) => (prepId === 'p1' ? [{ id: 'd1', filename: 'Q3 plan.pdf', status: 'ready', contentChars: 80, error: null }] : []),
    });
    render(<MeetingDetailView sessionId="a" />);
    const docs = await screen.findByRole('region', { name: 'Prep documents' });
    expect(docs.textContent).toBe('Prep documentsQ3 plan.pdf80 characters');
  });

  it('regenerates the notes once at a time and reloads after', async () => {
    let finish: (v: unknown) => void = () => undefined;
    fakeCore.install({ generate_notes_retroactive: () => new Promise((r) => { finish = r; }) });
    render(<MeetingDetailView sessionId="a" />);
    fireEvent.click(await screen.findByRole('button', { name: 'Regenerate notes' }));
    fireEvent.click(screen.getByRole('button', { name: 'Generating…' }));
    expect(fakeCore.calls('generate_notes_retroactive')).toEqual([{ sessionId: 'a' }]);
    await act(async () => finish(null));
    await screen.findByRole('button', { name: 'Regenerate notes' });
    expect(fakeCore.calls('get_session_info')).toHaveLength(2);
  });

  it('shows why a regeneration failed under the button, and clears it on the next try', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const noModel = 'No AI model found. Place a .gguf file in /home/pat/llm-models/';
    fakeCore.install({ generate_notes_retroactive: () => { throw new Error(noModel); } });
    render(<MeetingDetailView sessionId="a" />);
    fireEvent.click(await screen.findByRole('button', { name: 'Regenerate notes' }));
    expect((await screen.findByRole('alert')).textContent).toBe(noModel);
    fakeCore.install({ generate_notes_retroactive: () => new Promise(() => {}) });
    fireEvent.click(screen.getByRole('button', { name: 'Regenerate notes' }));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
  });

  it('continues an ended meeting and returns to a running one', async () => {
    const onContinue = vi.fn();
    const { unmount } = render(<MeetingDetailView sessionId="a" onContinueMeeting={onContinue} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Continue' }));
    expect(onContinue).toHaveBeenCalledWith('a');
    unmount();
    fakeCore.install({ get_session_info: () => session('a', at(9), null) });
    render(<MeetingDetailView sessionId="a" onContinueMeeting={onContinue} />);
    expect((await screen.findByRole('button', { name: 'Return Live' })).title).toBe('Return to live recording');
  });
});

describe('workspace sync card', () => {
  it('never shows for an account without a workspace', async () => {
    render(<MeetingDetailView sessionId="a" />);
    await screen.findByText('Quarterly plan');
    await act(async () => undefined);
    expect(screen.queryByText('Share with your team')).toBeNull();
  });

  it('puts a switch back when its write fails', async () => {
    let fail = true;
    fakeCore.install({
      get_meeting_sync_settings: () => ({ corporate: true, auto: false, include_raw: true }),
      set_meeting_sync_setting: () => { if (fail) throw new Error('Meeting-sync settings are only available for workspace accounts.'); return null; },
    });
    render(<MeetingDetailView sessionId="a" />);
    const auto = await screen.findByRole('switch', { name: 'Sync automatically' });
    fireEvent.click(auto);
    expect(auto.getAttribute('aria-checked')).toBe('true');
    await waitFor(() => expect(auto.getAttribute('aria-checked')).toBe('false'));
    fail = false;
    fireEvent.click(screen.getByRole('switch', { name: 'Include full transcript' }));
    await act(async () => undefined);
    expect(screen.getByRole('switch', { name: 'Include full transcript' }).getAttribute('aria-checked')).toBe('false');
    expect(fakeCore.calls('set_meeting_sync_setting')).toEqual([{ key: 'auto', value: true }, { key: 'include_raw', value: false }]);
  });

  it('follows its own push and ignores another meeting\'s', async () => {
    fakeCore.install({
      get_meeting_sync_settings: () => ({ corporate: true }),
      sync_meeting_now: () => null,
    });
    render(<MeetingDetailView sessionId="a" />);
    fireEvent.click(await screen.findByRole('button', { name: 'Sync to workspace' }));
    expect(screen.getByRole('button', { name: 'Sending...' })).toHaveProperty('disabled', true);
    act(() => fakeCore.push('meeting-sync://state', { state: 'failed', session_id: 'b' }));
    expect(screen.queryByText('Couldn\'t send — try again')).toBeNull();
    act(() => fakeCore.push('meeting-sync://state', { state: 'synced', session_id: 'a' }));
    expect(screen.getByRole('button', { name: 'Sent to workspace' })).toBeTruthy();
  });

  it('shows a refused push as failed', async () => {
    fakeCore.install({
      get_meeting_sync_settings: () => ({ corporate: true }),
      sync_meeting_now: () => { throw new Error('No workspace device token'); },
    });
    render(<MeetingDetailView sessionId="a" />);
    fireEvent.click(await screen.findByRole('button', { name: 'Sync to workspace' }));
    expect(await screen.findByText('Couldn\'t send — try again')).toBeTruthy();
  });

  it.each([
    { payload: { state: 'synced', session_id: 'a' }, want: 'synced' },
    { payload: { state: 'synced' }, want: 'synced' },
    { payload: { state: 'synced', session_id: 'b' }, want: null },
    { payload: { state: 'queued', session_id: 'a' }, want: null },
    { payload: null, want: null },
  ])('reads $payload as $want', ({ payload, want }) => {
    expect(syncStateFor(payload, 'a')).toBe(want);
  });
});
