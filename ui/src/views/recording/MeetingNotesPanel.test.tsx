import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { MeetingNote, SessionTopic } from '../../ipc-types';
import { fakeCore, IpcError } from '../../testing/fakeCore';
import { installMedia, resetPage } from '../../testing/media';
import { MeetingNotesPanel, type MeetingNotesPanelProps } from './MeetingNotesPanel';
import { groupNotes } from './notesModel';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

let n = 0;
function note(text: string, tags: string | null, extra: Partial<MeetingNote> = {}): MeetingNote {
  return { id: `n${++n}`, session_id: 's1', text, timestamp_seconds: null, linked_segment_seq: null, tags, created_at: '', ...extra };
}
const ai = (kind: string) => JSON.stringify(['ai', kind]);
const topic = (id: string, name: string, extra: Partial<SessionTopic> = {}): SessionTopic => ({
  id, topic_name: name, summary: null, start_segment_seq: null, start_time: null, end_time: 10, ...extra,
});

const group = (notes: MeetingNote[], topics: SessionTopic[] = []) =>
  groupNotes({ notes, priorNotes: [], dismissed: new Set(), topics, prepNoteCount: 0, isRecording: true, meetingDocument: '' });

describe('groupNotes', () => {
  it('takes notes with unreadable tags as your own', () => {
    const mine = note('mine', '["ai", broken');
    expect(group([mine]).yourNotes).toEqual([mine]);
  });

  it('puts key points of unknown topics among the other points', () => {
    const kp = note('k', ai('key-point'), { topic_id: 'gone' });
    const view = group([kp], [topic('t1', 'Budget', { end_time: null })]);
    expect(view.otherPoints).toEqual([kp]);
    expect(view.current?.topic.id).toBe('t1');
  });

  it('lists a closed topic with only a summary and orders topics by their start', () => {
    const view = group([], [topic('late', 'Late', { start_segment_seq: 9 }), topic('early', 'Early', { start_time: 1, summary: 'Agreed' })]);
    expect(view.topics.map((g) => g.topic.id)).toEqual(['early', 'late']);
    expect(view.hasTopicContent).toBe(true);
    expect(view.empty).toBe(false);
  });

  it('hides a sealed decision yet is not empty because of it', () => {
    const view = group([note('d', ai('decision'), { status: 'sealed' })]);
    expect(view.decisions).toEqual([]);
    expect(view.empty).toBe(false);
  });
});

function installCore(topics: SessionTopic[] = []) {
  fakeCore.install({
    get_session_topics: () => topics,
    get_prep_notes_for_session: () => [],
    dismiss_meeting_note: () => null,
  });
}

function renderPanel(props: Partial<MeetingNotesPanelProps> = {}) {
  const all: MeetingNotesPanelProps = {
    sessionId: 's1', notes: [], onAddNote: vi.fn(), onDeleteNote: vi.fn(), elapsedSeconds: 65, ...props,
  };
  const view = render(<MeetingNotesPanel {...all} />);
  return { ...view, props: all, rerenderWith: (p: Partial<MeetingNotesPanelProps>) => view.rerender(<MeetingNotesPanel {...all} {...p} />) };
}

describe('MeetingNotesPanel', () => {
  let writeText: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    fakeCore.reset();
    resetPage();
    installMedia();
    writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  });

  it('copies the notes as one Markdown document', async () => {
    installCore();
    renderPanel({ notes: [note('Ship Friday', ai('decision')), note(' Send deck ', ai('action-item')), note('call supplier', '[]')] });
    fireEvent.click(screen.getByTitle('Copy all notes as one document'));
    await waitFor(() => expect(writeText).toHaveBeenCalled());
    expect(writeText).toHaveBeenCalledWith(
      '# Meeting Notes\n\n## Decisions\n- Ship Friday\n\n## Action Items\n- [ ] Send deck\n\n## Your Notes\n- call supplier',
    );
    expect(await screen.findByText('Copied')).toBeTruthy();
  });

  it('shows and copies only the meeting document after the meeting', async () => {
    installCore();
    renderPanel({ notes: [note('Ship Friday', ai('decision'))], isRecording: false, meetingDocument: '\n## Summary\nAll agreed\n' });
    expect(screen.queryByText('Ship Friday')).toBeNull();
    expect(screen.getByText('All agreed')).toBeTruthy();
    fireEvent.click(screen.getByTitle('Copy all notes as one document'));
    await waitFor(() => expect(writeText).toHaveBeenCalledWith('## Summary\nAll agreed'));
  });

  it('keeps the notes the user typed beside the meeting document, on screen and in the copy', async () => {
    installCore();
    renderPanel({
      notes: [note('Ship Friday', ai('decision')), note(' Ask Dana about travel ', '[]')],
      isRecording: false,
      meetingDocument: '## Summary\nAll agreed',
    });
    expect(screen.queryByText('Ship Friday')).toBeNull();
    expect(within(screen.getByRole('region', { name: 'Your Notes' })).getByText('Ask Dana about travel')).toBeTruthy();
    fireEvent.click(screen.getByTitle('Copy all notes as one document'));
    await waitFor(() => expect(writeText).toHaveBeenCalledWith('## Summary\nAll agreed\n\n## Your Notes\n- Ask Dana about travel'));
  });

  it('names the other points after whether a topic is open', async () => {
    const kp = note('loose point', ai('key-point'), { topic_id: 'unknown' });
    const topics: SessionTopic[] = [];
    installCore(topics);
    renderPanel({ notes: [kp] });
    expect(screen.getByRole('region', { name: 'Current discussion' })).toBeTruthy();
    topics.push(topic('t1', 'Budget', { end_time: null }));
    act(() => fakeCore.push('notes-updated', {}));
    expect(await screen.findByRole('region', { name: 'Other points' })).toBeTruthy();
  });

  it('keeps a dismissed note hidden even when the caller passes it again', async () => {
    installCore();
    const d = note('Use vendor B', ai('decision'));
    const { rerenderWith } = renderPanel({ notes: [d] });
    fireEvent.click(screen.getByText('Not needed'));
    await waitFor(() => expect(screen.queryByText('Use vendor B')).toBeNull());
    expect(fakeCore.calls('dismiss_meeting_note')).toEqual([{ noteId: d.id }]);
    rerenderWith({ notes: [{ ...d }] });
    expect(screen.queryByText('Use vendor B')).toBeNull();
  });

  it('brings a note back with the reason when the core refuses to dismiss it', async () => {
    installCore();
    fakeCore.install({ dismiss_meeting_note: () => { throw new IpcError('Failed to dismiss note: database is locked'); } });
    renderPanel({ notes: [note('Use vendor B', ai('decision'))] });
    fireEvent.click(screen.getByText('Not needed'));
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to dismiss note: database is locked');
    expect(screen.getByText('Use vendor B')).toBeTruthy();
  });

  it('adds a trimmed note at the elapsed time and shows the empty state by mode', () => {
    installCore();
    const { props, rerenderWith } = renderPanel();
    expect(screen.getByText('Listening…')).toBeTruthy();
    const box = screen.getByPlaceholderText('Add a note...');
    fireEvent.change(box, { target: { value: '  call supplier ' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(props.onAddNote).toHaveBeenCalledWith('call supplier', 65);
    rerenderWith({ isRecording: false });
    expect(within(document.body).getByText('No notes yet')).toBeTruthy();
  });

  it('puts a note the core refused back into the box with the core’s reason, and clears it on the next try', async () => {
    installCore();
    const onAddNote = vi.fn().mockRejectedValueOnce(new Error('Failed to add note: database is locked')).mockResolvedValue('n2');
    renderPanel({ onAddNote });
    const box = screen.getByPlaceholderText('Add a note...') as HTMLInputElement;
    fireEvent.change(box, { target: { value: 'Budget holds at 40k' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to add note: database is locked');
    expect(box.value).toBe('Budget holds at 40k');
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    expect(box.value).toBe('');
  });
});
