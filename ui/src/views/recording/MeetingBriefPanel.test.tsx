import { render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../../testing/fakeCore';
import { briefingLine, parseBriefing } from './briefing';
import { MeetingBriefPanel } from './MeetingBriefPanel';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

describe('parseBriefing', () => {
  it.each([
    { name: 'no headings', text: 'one\ntwo', want: [{ title: 'Prepared Briefing', lines: ['one', 'two'] }] },
    { name: 'bold run ending in a colon', text: '**Agenda:**\n- a', want: [{ title: 'Agenda', lines: ['- a'] }] },
    { name: 'bold run of two characters is a line', text: '**Go**\nx', want: [{ title: 'Prepared Briefing', lines: ['**Go**', 'x'] }] },
    { name: 'blank text before the first heading', text: '\n   \n## Risks\n  late   vendor ', want: [{ title: 'Risks', lines: ['late vendor'] }] },
    { name: 'arrow and escaped bullet', text: '▸ Plan\n\\u2022 a => b', want: [{ title: 'Plan', lines: ['• a → b'] }] },
  ])('$name', ({ text, want }) => {
    expect(parseBriefing(text)).toEqual(want);
  });

  it('keeps the first eight of twelve sections', () => {
    const text = Array.from({ length: 12 }, (_, n) => `# S${n}\nline`).join('\n');
    expect(parseBriefing(text).map((s) => s.title)).toEqual(['S0', 'S1', 'S2', 'S3', 'S4', 'S5', 'S6', 'S7']);
  });

  it('puts a leading number in the margin, else a bullet', () => {
    expect(briefingLine('1. Confirm scope')).toEqual({ margin: '1', text: 'Confirm scope' });
    expect(briefingLine('- Confirm scope')).toEqual({ margin: '•', text: 'Confirm scope' });
  });
});

describe('MeetingBriefPanel', () => {
  beforeEach(() => fakeCore.reset());

  it('uses the prep found by session over the prep id', async () => {
    fakeCore.install({
      get_meeting_prep_by_session: () => ({ title: 'By session', generated_notes: '# Goals\n1. Close the deal', context_cache: null }),
      get_meeting_prep: () => ({ title: 'By id', generated_notes: 'x' }),
    });
    render(<MeetingBriefPanel sessionId="s1" prepId="p1" />);
    expect(await screen.findByText('By session')).toBeTruthy();
    expect(screen.getByText('Close the deal')).toBeTruthy();
    expect(fakeCore.calls('get_meeting_prep')).toEqual([]);
  });

  it('falls back to the prep id and reads the context text', async () => {
    fakeCore.install({
      get_meeting_prep_by_session: () => null,
      get_meeting_prep: () => ({
        title: 'Renewal',
        generated_notes: '',
        context_cache: JSON.stringify({
          facts: [{ entity: 'ACV', text: '$40k' }],
          open_commitments: [{ owner: 'Dana', description: 'send pricing' }],
          people: [{ name: 'dana lee', role: 'CFO', context: 'cost-focused' }],
        }),
      }),
    });
    render(<MeetingBriefPanel sessionId="s1" prepId="p1" />);
    expect(await screen.findByText('ACV')).toBeTruthy();
    expect(screen.getByRole('region', { name: 'Watch for' }).textContent).toBe('Watch forDana: send pricing');
    expect(screen.getByText('DL')).toBeTruthy();
    expect(fakeCore.calls('get_meeting_prep')).toEqual([{ id: 'p1' }]);
  });

  it('says so when no prep is linked', async () => {
    fakeCore.install({ get_meeting_prep_by_session: () => { throw new Error('no such session'); } });
    render(<MeetingBriefPanel sessionId="s1" prepId={null} />);
    await waitFor(() => expect(fakeCore.calls('get_meeting_prep_by_session')).toHaveLength(1));
    expect(screen.getByText('No prep linked.')).toBeTruthy();
  });
});
