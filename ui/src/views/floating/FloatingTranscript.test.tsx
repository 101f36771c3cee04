import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { GroundTruthLabel, LiveCard, SessionInfo, SessionTopic, TranscriptSegment } from '../../ipc-types';
import { fakeCore } from '../../testing/fakeCore';
import { FloatingTranscript } from './FloatingTranscript';
import { HighlightToolbar } from './HighlightToolbar';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

function row(id: number, start: number, end: number, p: Partial<TranscriptSegment> = {}): TranscriptSegment {
  return { id, sequence_number: id, speaker: 'Speaker 1', speaker_index: 1, audio_source: 'system', text: `row ${id} text`, start_time_seconds: start, end_time_seconds: end, is_final: true, ...p };
}

function session(id: string, ended_at: string | null = null): SessionInfo {
  return { id, title: null, started_at: '2025-03-12 14:30:00', ended_at, total_segments: 0 };
}

// The core as the window sees it: the session list and one session's rows, cards, topics and labels.
function installCore() {
  const core = {
    sessions: [session('s1')] as SessionInfo[],
    rows: [] as TranscriptSegment[],
    cards: [] as LiveCard[],
    topics: [] as SessionTopic[],
    labels: [] as GroundTruthLabel[],
    renameFails: false,
  };
  fakeCore.install({
    get_sessions: () => core.sessions,
    get_transcript_segments: (a) => core.rows.filter((r) => (r.id ?? 0) > Number(a.afterRowId)),
    get_active_cards: () => core.cards,
    get_session_topics: () => core.topics,
    list_ground_truth_labels: () => core.labels,
    add_ground_truth_label: (a) => {
      core.labels.push({ id: core.labels.length + 1, t_start: Number(a.tStart), t_end: Number(a.tEnd), speaker_name: String(a.speakerName) });
      return String(core.labels.length);
    },
    delete_ground_truth_label: (a) => {
      core.labels = core.labels.filter((l) => l.id !== a.id);
      return null;
    },
    rename_speaker: () => {
      if (core.renameFails) throw new Error('no such session');
      return null;
    },
    close_floating_pane: () => null,
  });
  return core;
}

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

async function mount() {
  const view = render(<FloatingTranscript />);
  await advance(0);
  await advance(0);
  return view;
}

const avatars = () => screen.queryAllByRole('img').map((el) => el.getAttribute('aria-label'));

// Selects characters [from, to) of the row with sequence number `seq` and releases the mouse.
function selectInRow(seq: number, from: number, to: number, endSeq = seq) {
  const textOf = (s: number) => document.querySelector(`[data-segment-seq="${s}"]`)!.firstChild!;
  const range = document.createRange();
  range.setStart(textOf(seq), from);
  range.setEnd(textOf(endSeq), to);
  const sel = window.getSelection()!;
  sel.removeAllRanges();
  sel.addRange(range);
  fireEvent.mouseUp(screen.getByTestId('transcript'));
}

let errors: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  fakeCore.reset();
  vi.useFakeTimers();
  vi.spyOn(console, 'debug').mockImplementation(() => {});
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  Range.prototype.getBoundingClientRect = () => ({ top: 300, left: 100, width: 80, height: 16, x: 100, y: 300, bottom: 316, right: 180, toJSON: () => ({}) });
});
afterEach(() => {
  window.getSelection()?.removeAllRanges();
  vi.useRealTimers();
});

describe('finding the session', () => {
  it('reads "No active session", then "Waiting for speech..." once a session opens', async () => {
    const core = installCore();
    core.sessions = [session('old', '2025-03-12 15:00:00')];
    await mount();
    expect(screen.getByText('No active session')).toBeTruthy();
    core.sessions = [session('s1'), session('old', '2025-03-12 15:00:00')];
    await advance(5000);
    expect(screen.getByText('Waiting for speech...')).toBeTruthy();
  });

  it('keeps showing a meeting after it ends, and starts over for a new one', async () => {
    const core = installCore();
    core.rows = [row(1, 0, 2)];
    await mount();
    expect(screen.getByText('row 1 text')).toBeTruthy();
    core.sessions = [session('s1', '2025-03-12 15:00:00')];
    await advance(5000);
    expect(screen.getByText('row 1 text')).toBeTruthy();
    core.sessions = [session('s2'), session('s1', '2025-03-12 15:00:00')];
    core.rows = [];
    await advance(5000);
    expect(screen.queryByText('row 1 text')).toBeNull();
    expect(fakeCore.calls('get_transcript_segments').at(-1)).toEqual({ sessionId: 's2', afterSequence: 0, afterRowId: 0 });
  });

  it('asks only for rows after the cursors', async () => {
    const core = installCore();
    core.rows = [row(3, 0, 1, { sequence_number: 7 }), row(2, 1, 2, { sequence_number: 9 })];
    await mount();
    await advance(1000);
    expect(fakeCore.calls('get_transcript_segments').at(-1)).toEqual({ sessionId: 's1', afterSequence: 9, afterRowId: 3 });
  });
});

describe('speaker bar', () => {
  it.each([
    { name: 'shown for a current speaker', last: 2, shown: true },
    { name: 'hidden while the last row is a pending system row', last: -1, shown: false },
  ])('$name', async ({ last, shown }) => {
    const core = installCore();
    core.rows = [row(1, 0, 1, { speaker: 'Ana', speaker_index: 3 }), row(2, 1, 2, { speaker_index: last })];
    await mount();
    expect(screen.queryByTestId('speaker-bar') !== null).toBe(shown);
  });

  it('names the current speaker, and a blank name does nothing', async () => {
    const core = installCore();
    core.rows = [row(1, 0, 1, { speaker: 'Speaker 2', speaker_index: 2 })];
    await mount();
    fireEvent.click(screen.getByText('+ Name'));
    const input = screen.getByPlaceholderText('Speaker name...');
    fireEvent.change(input, { target: { value: '   ' } });
    expect((screen.getByText('Set') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(fakeCore.calls('rename_speaker')).toEqual([]);
    fireEvent.change(input, { target: { value: ' Host ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(fakeCore.calls('rename_speaker')).toEqual([{ sessionId: 's1', speakerIndex: 2, displayName: 'Host' }]);
    expect(avatars()).toEqual(['Speaker: Host']);
    expect(screen.queryByPlaceholderText('Speaker name...')).toBeNull();
  });

  it('puts the old names back when the core refuses the rename', async () => {
    const core = installCore();
    core.renameFails = true;
    core.rows = [row(1, 0, 1, { speaker: 'Speaker 2', speaker_index: 2 })];
    await mount();
    fireEvent.click(screen.getByText('+ Name'));
    fireEvent.change(screen.getByPlaceholderText('Speaker name...'), { target: { value: 'Host' } });
    fireEvent.click(screen.getByText('Set'));
    await advance(0);
    expect(avatars()).toEqual(['Speaker: Speaker 2 (pending name)']);
    expect(errors).toHaveBeenCalledWith('Failed to rename speaker:', expect.anything());
    expect(screen.getByRole('alert').textContent).toBe('no such session');
  });

  // The last row is the user's, so "+ Name" would name the user: the avatar names its own speaker.
  it('names the speaker of a block from its avatar, not the current speaker', async () => {
    const core = installCore();
    core.rows = [row(1, 0, 1, { speaker: 'Speaker 2', speaker_index: 2 }), row(2, 1, 2, { speaker: 'You', speaker_index: 0, audio_source: 'microphone' })];
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Name Speaker 2' }));
    const input = screen.getByPlaceholderText('Speaker name...');
    fireEvent.change(input, { target: { value: 'Dana' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(fakeCore.calls('rename_speaker')).toEqual([{ sessionId: 's1', speakerIndex: 2, displayName: 'Dana' }]);
    expect(avatars()).toEqual(['Speaker: Dana', 'Speaker: You (pending name)']);
  });
});

describe('after the core relabels', () => {
  it('reads the held rows again, so the final speakers show and can be named', async () => {
    const core = installCore();
    core.rows = [row(1, 0, 2, { speaker: '(pending)', speaker_index: -1 }), row(2, 2, 4, { speaker: '(pending)', speaker_index: -1 })];
    await mount();
    expect(avatars()).toEqual(['Speaker: (pending)']);
    expect(screen.queryByTestId('speaker-bar')).toBeNull();

    core.rows = [row(1, 0, 2, { speaker: 'Speaker 1', speaker_index: 1 }), row(2, 2, 4, { speaker: 'Speaker 2', speaker_index: 2 })];
    fakeCore.push('transcript:relabeled', { session_id: 'other', tier: 'final' });
    await advance(0);
    expect(screen.queryByTestId('speaker-bar')).toBeNull();
    fakeCore.push('transcript:relabeled', { session_id: 's1', tier: 'final' });
    await advance(0);
    expect(avatars()).toEqual(['Speaker: Speaker 1 (pending name)', 'Speaker: Speaker 2 (pending name)']);
    fireEvent.click(screen.getByText('+ Name'));
    fireEvent.change(screen.getByPlaceholderText('Speaker name...'), { target: { value: 'Dana' } });
    fireEvent.click(screen.getByText('Set'));
    expect(fakeCore.calls('rename_speaker')).toEqual([{ sessionId: 's1', speakerIndex: 2, displayName: 'Dana' }]);

    // A correction (rows the core rewrote or removed) is read again the same way.
    core.rows = [row(3, 0, 4, { speaker: 'Speaker 1', speaker_index: 1, text: 'merged text' })];
    fakeCore.push('transcript:corrected', 2);
    await advance(0);
    expect(screen.getByText('merged text')).toBeTruthy();
    expect(screen.queryByText('row 2 text')).toBeNull();
  });
});

describe('after the meeting ends', () => {
  const pending = (id: number, start: number) => row(id, start, start + 2, { speaker: '(pending)', speaker_index: -1 });

  it('says a row the final pass left unlabelled has an unknown speaker, and a labelled one stays nameable', async () => {
    const core = installCore();
    core.rows = [pending(1, 0), pending(2, 2)];
    await mount();
    // While the meeting runs the placeholder is still waiting for a speaker.
    expect(avatars()).toEqual(['Speaker: (pending)']);

    // Ended, with the final pass at work: still waiting.
    core.sessions = [session('s1', '2025-03-12 15:00:00')];
    fakeCore.push('transcript:full_decode_progress', { session_id: 's1', decoded_seconds: 10, audio_seconds: 60 });
    await advance(5000);
    expect(avatars()).toEqual(['Speaker: (pending)']);
    expect(screen.queryByText('Unknown speaker')).toBeNull();

    core.rows = [pending(1, 0), row(2, 2, 4, { speaker: 'Speaker 2', speaker_index: 2 })];
    fakeCore.push('transcript:relabeled', { session_id: 's1', tier: 'final' });
    await advance(0);
    expect(avatars()).toEqual(['Speaker: Unknown speaker', 'Speaker: Speaker 2 (pending name)']);
    expect(screen.getByText('Unknown speaker')).toBeTruthy();
    expect(screen.getAllByText('??')).toHaveLength(2);

    fireEvent.click(screen.getByText('+ Name'));
    fireEvent.change(screen.getByPlaceholderText('Speaker name...'), { target: { value: 'Dana' } });
    fireEvent.click(screen.getByText('Set'));
    expect(fakeCore.calls('rename_speaker')).toEqual([{ sessionId: 's1', speakerIndex: 2, displayName: 'Dana' }]);
    expect(avatars()).toEqual(['Speaker: Unknown speaker', 'Speaker: Dana']);
  });

  it.each([
    { name: 'no final pass ran', events: [] as [string, unknown][] },
    { name: 'the final pass gave up', events: [['transcript:full_decode_progress', { session_id: 's1' }], ['transcript:diarization_incomplete', { session_id: 's1', reason: 'final_repass_failed' }]] as [string, unknown][] },
  ])('says so when $name', async ({ events }) => {
    const core = installCore();
    core.rows = [pending(1, 0)];
    await mount();
    core.sessions = [session('s1', '2025-03-12 15:00:00')];
    for (const [event, payload] of events) fakeCore.push(event, payload);
    await advance(5000);
    expect(avatars()).toEqual(['Speaker: Unknown speaker']);
  });

  it("leaves the rows waiting when another session's final pass ends", async () => {
    const core = installCore();
    core.rows = [pending(1, 0)];
    await mount();
    core.sessions = [session('s1', '2025-03-12 15:00:00')];
    fakeCore.push('transcript:full_decode_progress', { session_id: 's1' });
    fakeCore.push('transcript:relabeled', { session_id: 'other', tier: 'final' });
    fakeCore.push('transcript:relabeled', 3);
    await advance(5000);
    expect(avatars()).toEqual(['Speaker: (pending)']);
  });
});

describe('drawing', () => {
  it('puts a timed card between the blocks it falls between and untimed cards last', async () => {
    const core = installCore();
    core.rows = [row(1, 0, 2, { speaker: 'Ana', speaker_index: 2 }), row(2, 5, 6, { speaker: 'Bo', speaker_index: 3 })];
    core.cards = [
      { id: 'c-late', type: 'alert', headline: 'untimed card' },
      { id: 'c-mid', type: 'suggest', headline: 'between card', timestamp_seconds: 3 },
    ];
    await mount();
    const order = [...document.querySelectorAll('[data-segment-seq], [data-card-id]')].map((el) => el.getAttribute('data-card-id') ?? el.textContent);
    expect(order).toEqual(['row 1 text', 'c-mid', 'row 2 text', 'c-late']);
  });

  it('draws the divider of a topic above the block where it begins', async () => {
    const core = installCore();
    core.rows = [row(5, 0, 2, { speaker: 'Ana' }), row(12, 3, 4, { speaker: 'Bo', speaker_index: 2 }), row(30, 5, 6, { speaker: 'Ana' })];
    core.topics = [{ id: 't', topic_name: 'Budget', start_time: 65, start_segment_seq: 12, end_segment_seq: 40 }];
    await mount();
    const dividers = screen.getAllByRole('separator');
    expect(dividers.map((d) => d.textContent)).toEqual(['Budget01:05']);
    expect(dividers[0].compareDocumentPosition(screen.getByText('row 12 text')) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  it('drops the provisional line once a row reaches its end, and ignores other sessions', async () => {
    const core = installCore();
    core.rows = [row(1, 0, 2)];
    await mount();
    act(() => fakeCore.push('transcript:provisional', { session_id: 'other', text: 'not ours', ts_end: 5 }));
    expect(screen.queryByTestId('provisional')).toBeNull();
    act(() => fakeCore.push('transcript:provisional', { session_id: 's1', text: 'still talking', ts_end: 5, source: 'system' }));
    expect(screen.getByTestId('provisional').textContent).toBe('Othersstill talking');
    core.rows.push(row(2, 2, 4.9));
    await advance(1000);
    expect(screen.queryByTestId('provisional')).toBeNull();
  });

  it('makes only the background see-through', async () => {
    installCore();
    await mount();
    fireEvent.change(screen.getByLabelText('Opacity'), { target: { value: '30' } });
    const panel = screen.getByTestId('floating-panel');
    expect(panel.style.background).toBe('rgba(3, 7, 18, 0.3)');
    expect(panel.style.opacity).toBe('');
  });
});

describe('correcting with a selection', () => {
  async function mountTwoSpeakers() {
    const core = installCore();
    // Speaker 2 talks 2 s, speaker 3 talks 2 s: a tie, which goes to the first met.
    core.rows = [
      row(1, 0, 2, { speaker: 'Speaker 2', speaker_index: 2, text: 'a'.repeat(100) }),
      row(2, 2, 4, { speaker: 'Speaker 3', speaker_index: 3, text: 'b'.repeat(100) }),
      row(3, 10, 12, { speaker: 'Speaker 3', speaker_index: 3, text: 'c'.repeat(100) }),
    ];
    await mount();
    return core;
  }

  it('stores a label for the new speaker and renames the dominant speaker', async () => {
    const core = await mountTwoSpeakers();
    selectInRow(1, 0, 100, 2);
    fireEvent.click(screen.getByText('Speaker'));
    fireEvent.change(screen.getByPlaceholderText('New speaker name...'), { target: { value: ' Guest ' } });
    fireEvent.click(screen.getByText('Add'));
    expect(fakeCore.calls('add_ground_truth_label')).toEqual([{ sessionId: 's1', tStart: 0, tEnd: 4, speakerName: 'Guest' }]);
    expect(fakeCore.calls('rename_speaker')).toEqual([{ sessionId: 's1', speakerIndex: 2, displayName: 'Guest' }]);
    expect(screen.queryByRole('toolbar')).toBeNull();
    expect(window.getSelection()!.rangeCount).toBe(0);
    await advance(2000);
    expect(screen.getByText('1 label')).toBeTruthy();
    expect(core.labels).toHaveLength(1);
  });

  it('maps a stretch inside one row to its share of the row', async () => {
    await mountTwoSpeakers();
    selectInRow(3, 25, 75);
    fireEvent.click(screen.getByText('Speaker'));
    fireEvent.click(within(screen.getByRole('toolbar')).getByRole('button', { name: 'Speaker 3' }));
    expect(fakeCore.calls('add_ground_truth_label')).toEqual([{ sessionId: 's1', tStart: 10.5, tEnd: 11.5, speakerName: 'Speaker 3' }]);
  });

  it('stores the label even when the rename fails', async () => {
    const core = await mountTwoSpeakers();
    core.renameFails = true;
    selectInRow(2, 0, 50);
    fireEvent.click(screen.getByText('Speaker'));
    fireEvent.change(screen.getByPlaceholderText('New speaker name...'), { target: { value: 'Guest' } });
    fireEvent.keyDown(screen.getByPlaceholderText('New speaker name...'), { key: 'Enter' });
    await advance(0);
    expect(core.labels.map((l) => l.speaker_name)).toEqual(['Guest']);
    expect(avatars()).toEqual(['Speaker: Speaker 2 (pending name)', 'Speaker: Speaker 3 (pending name)']);
  });

  it('shows no toolbar for a selection that touches a card', async () => {
    const core = await mountTwoSpeakers();
    core.cards = [{ id: 'c', type: 'suggest', headline: 'card text' }];
    await advance(2000);
    const range = document.createRange();
    range.setStart(document.querySelector('[data-segment-seq="2"]')!.firstChild!, 0);
    range.setEnd(screen.getByText('card text').firstChild!, 4);
    window.getSelection()!.addRange(range);
    fireEvent.mouseUp(screen.getByTestId('transcript'));
    expect(screen.queryByRole('toolbar')).toBeNull();
  });

  it('hides the toolbar 200 ms after the selection is cleared', async () => {
    await mountTwoSpeakers();
    selectInRow(1, 0, 10);
    expect(screen.getByRole('toolbar')).toBeTruthy();
    window.getSelection()!.removeAllRanges();
    fireEvent.mouseUp(screen.getByTestId('transcript'));
    await advance(150);
    expect(screen.getByRole('toolbar')).toBeTruthy();
    await advance(100);
    expect(screen.queryByRole('toolbar')).toBeNull();
  });

  it('deletes a label from the corrections list', async () => {
    const core = installCore();
    core.rows = [row(1, 0, 2)];
    core.labels = [
      { id: 7, t_start: 12.25, t_end: 14, speaker_name: 'Ana' },
      { id: 8, t_start: 1, t_end: 2, speaker_name: 'Bo' },
    ];
    await mount();
    fireEvent.click(screen.getByText('2 labels'));
    const lines = screen.getByTestId('labels-panel').querySelectorAll('.font-mono');
    expect([...lines].map((l) => l.textContent)).toEqual(['1.0→2.0s', '12.3→14.0s']);
    fireEvent.click(screen.getAllByTitle('Delete this label')[0]);
    await advance(0);
    expect(fakeCore.calls('delete_ground_truth_label')).toEqual([{ id: 8 }]);
    expect(screen.getByText('1 label')).toBeTruthy();
  });
});

describe('highlight toolbar', () => {
  const props = { knownSpeakers: [], onHighlight: () => {}, onAssignSpeaker: () => {}, onDismiss: () => {} };
  it.each([
    { top: 20, want: '8px' },
    { top: 200, want: '152px' },
  ])('a selection at $top px puts the toolbar at $want', ({ top, want }) => {
    render(<HighlightToolbar rect={{ top, left: 100, width: 60 }} {...props} />);
    const bar = screen.getByRole('toolbar');
    expect([bar.style.top, bar.style.left]).toEqual([want, '130px']);
  });

  it('offers a new name with the next index and reports kinds and dismissal', () => {
    const onAssignSpeaker = vi.fn();
    const onHighlight = vi.fn();
    const onDismiss = vi.fn();
    render(
      <HighlightToolbar
        rect={{ top: 100, left: 0, width: 0 }}
        knownSpeakers={[0, 1, 3].map((index) => ({ index, name: `n${index}` }))}
        onAssignSpeaker={onAssignSpeaker}
        onHighlight={onHighlight}
        onDismiss={onDismiss}
      />,
    );
    fireEvent.click(screen.getByTitle('Action Item'));
    expect(onHighlight).toHaveBeenCalledWith('action-item');
    fireEvent.mouseDown(screen.getByRole('toolbar'));
    expect(onDismiss).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText('Speaker'));
    fireEvent.change(screen.getByPlaceholderText('New speaker name...'), { target: { value: 'Guest' } });
    fireEvent.click(screen.getByText('Add'));
    expect(onAssignSpeaker).toHaveBeenCalledWith('Guest', 4);
    fireEvent.mouseDown(screen.getByTestId('toolbar-dismiss'));
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });
});
