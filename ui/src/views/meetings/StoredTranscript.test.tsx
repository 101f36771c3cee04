import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { TranscriptSegment } from '../../ipc-types';
import { fakeCore } from '../../testing/fakeCore';
import { StoredTranscript } from './StoredTranscript';
import { speakerBadge } from './storedTranscriptModel';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

const row = (id: number, speaker: string, index: number, text: string, start: number): TranscriptSegment => ({
  id, sequence_number: id, speaker, speaker_index: index, audio_source: index === 0 ? 'microphone' : 'system', text,
  start_time_seconds: start, end_time_seconds: start + 2, is_final: true,
});

// The core's rows of one ended meeting, renamed the way the core renames them.
function installMeeting() {
  const rows = [row(1, 'You', 0, 'Shall we start?', 0), row(2, 'Speaker 1', 1, 'Yes, the renewal first.', 3), row(3, '(pending)', -1, 'Mm.', 6)];
  fakeCore.install({
    get_session_transcript: () => rows.map((r) => ({ ...r })),
    rename_speaker: ({ speakerIndex, displayName }) => {
      for (const r of rows) if (r.speaker_index === speakerIndex) r.speaker = String(displayName);
      return null;
    },
  });
  return rows;
}

const blockSpeakers = () => [...document.querySelectorAll('[data-block-speaker]')].map((el) => el.getAttribute('data-block-speaker'));

beforeEach(() => {
  fakeCore.reset();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('StoredTranscript', () => {
  it('draws the final labels as they are stored, with no pending name', async () => {
    installMeeting();
    render(<StoredTranscript sessionId="m1" />);
    await screen.findByText('Yes, the renewal first.');
    expect(blockSpeakers()).toEqual(['You', 'Speaker 1', 'Unknown speaker']);
    expect(document.body.textContent).not.toMatch(/pending|\?\?/);
    expect(screen.getAllByRole('button', { name: /^Rename / }).map((b) => b.getAttribute('aria-label'))).toEqual(['Rename You', 'Rename Speaker 1']);
  });

  it('renames a speaker through the core and draws the rows as the core then holds them', async () => {
    installMeeting();
    render(<StoredTranscript sessionId="m1" />);
    fireEvent.click(await screen.findByRole('button', { name: 'Rename Speaker 1' }));
    const input = screen.getByRole('textbox', { name: 'New name for Speaker 1' });
    fireEvent.change(input, { target: { value: '  ' } });
    expect(screen.getByRole('button', { name: 'Save' }).hasAttribute('disabled')).toBe(true);
    fireEvent.change(input, { target: { value: ' Dana Lee ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await screen.findByRole('button', { name: 'Rename Dana Lee' });
    expect(fakeCore.calls('rename_speaker')).toEqual([{ sessionId: 'm1', speakerIndex: 1, displayName: 'Dana Lee' }]);
    expect(blockSpeakers()).toEqual(['You', 'Dana Lee', 'Unknown speaker']);
  });

  it('keeps the editor open with the core’s reason when the rename is refused', async () => {
    installMeeting();
    fakeCore.install({ rename_speaker: () => { throw new Error('Failed to rename speaker: database is locked'); } });
    render(<StoredTranscript sessionId="m1" />);
    fireEvent.click(await screen.findByRole('button', { name: 'Rename You' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'New name for You' }), { target: { value: 'Pat' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to rename speaker: database is locked');
    expect(screen.getByRole('textbox', { name: 'New name for You' })).toBeTruthy();
    expect(blockSpeakers()[0]).toBe('You');
  });

  it('reads the rows again when the core relabels this meeting, not another', async () => {
    const rows = installMeeting();
    render(<StoredTranscript sessionId="m1" />);
    await screen.findByText('Shall we start?');
    rows[1].speaker = 'Speaker 2';
    await act(async () => fakeCore.push('transcript:relabeled', { session_id: 'other' }));
    expect(blockSpeakers()[1]).toBe('Speaker 1');
    await act(async () => fakeCore.push('transcript:relabeled', { session_id: 'm1', tier: 'final' }));
    await waitFor(() => expect(blockSpeakers()[1]).toBe('Speaker 2'));
  });
});

describe('speakerBadge', () => {
  it.each([
    ['Dana Lee', 'DL'],
    ['Priya', 'P'],
    ['You', 'Y'],
    ['Speaker 12', 'S12'],
    ['Others', 'O'],
    ['Unknown speaker', '?'],
    ['', '?'],
  ])('%s → %s', (name, want) => expect(speakerBadge(name)).toBe(want));
});
