import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../../testing/fakeCore';
import type { ChatContext } from '../app/rootRules';
import { ChatSidePanel } from './ChatSidePanel';
import { historyText, mergeLoaded, prepEventLine, queueMessage, startWidth, userMessageText, type ChatMsg } from './chatModel';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

type N = Record<string, unknown>;
const GENERAL: ChatContext = { type: 'general', label: 'General' };
const msg = (role: ChatMsg['role'], content: string): ChatMsg => ({ role, content, timestamp: '2026-01-01T00:00:00Z' });

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const panel = (context: ChatContext = GENERAL) => render(<ChatSidePanel context={context} visible onToggle={vi.fn()} />);
const input = () => screen.getByRole('textbox', { name: 'Message' });
function type(text: string) {
  fireEvent.change(input(), { target: { value: text } });
  fireEvent.keyDown(input(), { key: 'Enter' });
}
const saved = () => fakeCore.calls('save_chat_history').map((c) => ({ ...c, messages: JSON.parse(String(c.messages)) as ChatMsg[] }));

beforeEach(() => {
  fakeCore.reset();
  fakeCore.install({
    load_chat_history: () => '[]',
    save_chat_history: () => null,
    chat_general: ({ message }) => `echo ${String(message)}`,
  });
});
afterEach(() => vi.useRealTimers());

describe('the panel\'s first width', () => {
  // The window's own default is 900 px: the view beside the rail and the panel keeps 600.
  it.each([
    [900, 252],
    [700, 240],
    [1215, 340],
    [1280, 340],
    [2560, 340],
  ])('in a window %i px wide is %i px', (window, want) => {
    expect(startWidth(window)).toBe(want);
  });
});

describe('chat texts', () => {
  it('sends the last 20 messages that are not system notes as the history', () => {
    const list = [msg('system', 'note'), ...Array.from({ length: 25 }, (_, i) => msg(i % 2 ? 'assistant' : 'user', `m${i}`))];
    const lines = historyText(list).split('\n');
    expect(lines).toHaveLength(20);
    expect(lines[0]).toBe('Assistant: m5');
    expect(lines[19]).toBe('User: m24');
  });

  it('writes queued items, files as markers and prefixes', () => {
    expect(queueMessage([{ text: 'x', files: [] }])).toBe('x');
    expect(queueMessage([{ text: 'x', files: ['/t/a.pdf'] }, { text: 'y', files: [] }])).toBe(
      "I have 2 follow-up items. Address each:\n1. I've attached a.pdf. x\n2. y",
    );
    expect(userMessageText('read it', ['/t/a.pdf', '/t/b.txt'])).toBe('[\u{1F4CE} a.pdf] [\u{1F4CE} b.txt]\nread it');
  });

  it.each([
    ['prep:file-done', { prepId: 'p1', filename: 'notes.pdf', facts_count: 12 }, 'notes.pdf: indexed (12 facts)'],
    ['prep:file-done', { filename: 'notes.pdf', facts_count: 0 }, 'notes.pdf: indexed'],
    ['prep:file-done', { prep_id: 'p1', error: 'unreadable' }, 'File: unreadable'],
    ['prep:file-progress', { document_id: 'd', filename: 'a.txt', status: 'extracting' }, 'a.txt: extracting'],
    ['prep:file-progress', {}, 'File: working'],
    ['prep:file-done', { prep_id: 'p2', filename: 'other.pdf' }, null],
  ] as const)('%s %j reads %s', (event, payload, line) => {
    expect(prepEventLine(event, payload, 'p1')?.line ?? null).toBe(line);
  });

  it('keeps what was added while the stored list was loading', () => {
    const a = msg('user', 'a');
    const b = msg('assistant', 'b');
    expect(mergeLoaded([a], [a, b])).toEqual([a, b]);
    expect(mergeLoaded([a, b], undefined)).toEqual([a, b]);
  });
});

describe('chat side panel', () => {
  it('queues two messages typed while an answer is pending and sends them as one', async () => {
    const first = deferred<string>();
    let n = 0;
    fakeCore.install({ chat_general: ({ message }) => (++n === 1 ? first.promise : `done ${String(message)}`) });
    panel();
    type('first');
    await screen.findByText('Qel is writing');
    expect(screen.getByRole('button', { name: 'Queue' })).toBeTruthy();
    type('second');
    type('third');
    expect(screen.getByText('2 queued')).toBeTruthy();
    expect(screen.getAllByText('queued — will send when agent finishes')).toHaveLength(2);
    await act(async () => first.resolve('one'));
    await waitFor(() => expect(fakeCore.calls('chat_general')).toHaveLength(2));
    expect(fakeCore.calls('chat_general')[1].message).toBe('I have 2 follow-up items. Address each:\n1. second\n2. third');
    await waitFor(() => expect(screen.queryByText('Qel is writing')).toBeNull());
    const last = saved().at(-1)!;
    expect(last.messages.map((m) => m.content)).toEqual(['first', 'second', 'third', 'one', expect.stringMatching(/^done I have 2/)]);
  });

  it('sends dropped files in the general chat by name only, staging nothing', async () => {
    fakeCore.install({ stage_prep_chat_files: () => ({ batchId: 'b', documents: [] }) });
    panel();
    act(() => fakeCore.push('window://drag-over', null));
    expect(screen.getByText('Drop file here')).toBeTruthy();
    act(() => fakeCore.push('window://drop', { paths: ['/home/u/a.pdf', '/home/u/b.pdf', '/home/u/a.pdf'] }));
    expect(screen.queryByText('Drop file here')).toBeNull();
    expect(input().getAttribute('placeholder')).toBe('Add context about this file (optional)...');
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    await waitFor(() => expect(fakeCore.calls('chat_general')).toHaveLength(1));
    expect(fakeCore.calls('chat_general')[0].message).toBe(
      "I've attached a.pdf, b.pdf. Use the attached document context and extract the key information.",
    );
    expect(fakeCore.calls('stage_prep_chat_files')).toHaveLength(0);
  });

  it("shows and stores a prep's own chat when its history is empty, and follows its file progress", async () => {
    const prepChat = JSON.stringify([msg('user', 'q1'), msg('assistant', 'a1'), msg('user', 'q2'), msg('assistant', 'a2')]);
    fakeCore.install({ get_meeting_prep: () => ({ title: 'Sync', prep_chat: prepChat }) });
    panel({ type: 'prep', id: 'p1', label: 'Sync' });
    await screen.findByText('a2');
    expect(fakeCore.calls('save_chat_history')).toEqual([{ contextType: 'prep', contextId: 'p1', messages: prepChat }]);
    act(() => fakeCore.push('prep:file-done', { prep_id: 'p1', filename: 'notes.pdf', facts_count: 12 }));
    act(() => fakeCore.push('prep:file-done', { prep_id: 'p2', filename: 'other.pdf', facts_count: 3 }));
    expect(screen.getByText('notes.pdf: indexed (12 facts)')).toBeTruthy();
    expect(screen.queryByText(/other\.pdf/)).toBeNull();
  });

  it('stages files in a prep and sends their ids with the message', async () => {
    fakeCore.install({
      stage_prep_chat_files: () => ({ batchId: 'b1', documents: [{ id: 'd1', filename: 'a.pdf', contentChars: 12000, tokenEstimate: 3000 }] }),
      chat_prep: () => 'read',
    });
    panel({ type: 'prep', id: 'p1', label: 'Sync' });
    act(() => fakeCore.push('window://drop', { paths: ['/t/a.pdf'] }));
    type('what is due?');
    await waitFor(() => expect(fakeCore.calls('chat_prep')).toHaveLength(1));
    expect(fakeCore.calls('chat_prep')[0]).toMatchObject({
      prepId: 'p1', message: "I've attached a.pdf. what is due?", documentIds: ['d1'], batchId: 'b1',
    });
    expect(screen.getByText(`a.pdf: ready for chat now (${(12000).toLocaleString()} chars, ~${(3000).toLocaleString()} tokens)`)).toBeTruthy();
    expect(screen.getByText(/Attached 1 file\. Qel can use/)).toBeTruthy();
  });

  // Headless, the desktop chooser cannot open: the page says why and takes the file through the
  // browser, sending its bytes into the prep's documents.
  it('sends a file chosen in the browser when the desktop chooser cannot open', async () => {
    fakeCore.install({
      pick_file: () => { throw new Error('The file chooser could not open: cannot open display'); },
      process_prep_document_bytes: ({ filename }) => `${String(filename)} is ready for chat now (7 chars, ~2 tokens).`,
    });
    const briefing = vi.fn();
    window.addEventListener('briefing-changed', briefing);
    panel({ type: 'prep', id: 'p1', label: 'Sync' });
    fireEvent.click(screen.getByRole('button', { name: 'Attach a file' }));
    const status = await screen.findByRole('status', { name: 'File chooser' });
    expect(status.textContent).toBe('The file chooser could not open: cannot open display. Choose a file from this browser');
    const picker = screen.getByTestId('browser-file-input') as HTMLInputElement;
    const big = new File(['x'], 'huge.pdf');
    Object.defineProperty(big, 'size', { value: 4_000_001 });
    fireEvent.change(picker, { target: { files: [new File(['Q3 plan'], 'plan.txt', { type: 'text/plain' }), big] } });
    await screen.findByText('plan.txt is ready for chat now (7 chars, ~2 tokens).');
    expect(fakeCore.calls('process_prep_document_bytes')).toEqual([
      { prepId: 'p1', filename: 'plan.txt', bytes: [...new TextEncoder().encode('Q3 plan')] },
    ]);
    expect(screen.getByText('huge.pdf: larger than 4 MB, too large to send from this browser window')).toBeTruthy();
    expect(screen.getByText(/Attached 1 file\. Qel can use/)).toBeTruthy();
    // The file is attached: the chooser's failure is no longer said.
    expect(screen.queryByRole('status', { name: 'File chooser' })).toBeNull();
    expect(briefing).toHaveBeenCalledTimes(1);
    window.removeEventListener('briefing-changed', briefing);
  });

  it('says why a file cannot be sent from the browser outside a prep, and forgets it when the chooser opens', async () => {
    let open = false;
    fakeCore.install({ pick_file: () => { if (!open) throw new Error('The file chooser could not open: cannot open display'); return null; } });
    panel();
    fireEvent.click(screen.getByRole('button', { name: 'Attach a file' }));
    expect((await screen.findByRole('status', { name: 'File chooser' })).textContent).toBe(
      "The file chooser could not open: cannot open display. Files can be sent from this browser only in a meeting prep's chat.",
    );
    expect(screen.queryByTestId('browser-file-input')).toBeNull();
    open = true;
    fireEvent.click(screen.getByRole('button', { name: 'Attach a file' }));
    await waitFor(() => expect(screen.queryByRole('status', { name: 'File chooser' })).toBeNull());
  });

  it('keeps earlier messages in the history after "Start fresh conversation"', async () => {
    fakeCore.install({ load_chat_history: () => JSON.stringify([msg('user', 'old q'), msg('assistant', 'old a'), msg('user', 'q2')]) });
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    panel();
    await screen.findByText('q2');
    fireEvent.click(screen.getByRole('button', { name: 'Start fresh conversation' }));
    expect(saved()[0].messages.at(-1)?.content).toBe('── New conversation ──');
    type('new q');
    await waitFor(() => expect(fakeCore.calls('chat_general')).toHaveLength(1));
    expect(fakeCore.calls('chat_general')[0].history).toBe('User: old q\nAssistant: old a\nUser: q2\nUser: new q');
  });

  it('stores an answer that comes back after the user moved on in the context it was asked in only', async () => {
    const answer = deferred<string>();
    fakeCore.install({ chat_general: () => answer.promise });
    const view = panel();
    type('general question');
    await screen.findByText('Qel is writing');
    view.rerender(<ChatSidePanel context={{ type: 'meeting', id: 's1', label: 'Standup' }} visible onToggle={vi.fn()} />);
    await screen.findByText('Chat about Standup');
    await act(async () => answer.resolve('general answer'));
    await waitFor(() => expect(saved()).toHaveLength(1));
    expect(saved()[0]).toMatchObject({ contextType: 'general', contextId: null });
    expect(saved()[0].messages.map((m) => m.content)).toEqual(['general question', 'general answer']);
    expect(screen.queryByText('general answer')).toBeNull();
  });

  it('shows a failed answer and does not store the list', async () => {
    fakeCore.install({ chat_general: () => Promise.reject(new Error('Local AI is not ready.')) });
    panel();
    type('hello');
    await screen.findByText('Something went wrong: Local AI is not ready.');
    expect(fakeCore.calls('save_chat_history')).toHaveLength(0);
  });

  it('says what to do when no language model is installed', async () => {
    fakeCore.install({ chat_general: () => Promise.reject(new Error('No AI model found. Place a .gguf file in /data/llm-models/')) });
    panel();
    type('hello');
    await screen.findByText('No language model is installed. Place a .gguf model file in /data/llm-models/, then press Wake up in Settings → AI.');
  });
});

describe("the assistant's changes waiting for approval", () => {
  const archive = { id: 't1', description: "Archive the meeting 'Kickoff' (reason: duplicate)", tool: 'archive_meeting', created_at: '' };

  it('shows what an answer filed with Approve and Dismiss, and approving runs it and says what it did', async () => {
    let waiting = [] as (typeof archive)[];
    fakeCore.install({
      list_assistant_proposals: () => waiting,
      chat_general: () => {
        waiting = [archive];
        return 'That needs your approval.';
      },
      approve_task: () => {
        waiting = [];
        return "Archived 'Kickoff' (reason: duplicate)";
      },
    });
    panel();
    expect(screen.queryByRole('region', { name: 'Waiting for your approval' })).toBeNull();
    type('archive the kickoff');
    const region = await screen.findByRole('region', { name: 'Waiting for your approval' });
    expect(region.textContent).toContain("Archive the meeting 'Kickoff' (reason: duplicate)");
    expect(region.textContent).toContain('Qel asks to make 1 change');
    fireEvent.click(screen.getByRole('button', { name: 'Approve' }));
    await screen.findByText("Approved — Archived 'Kickoff' (reason: duplicate)");
    expect(fakeCore.calls('approve_task')).toEqual([{ taskId: 't1' }]);
    await waitFor(() => expect(screen.queryByRole('region', { name: 'Waiting for your approval' })).toBeNull());
  });

  it('an approved briefing edit tells the briefing view to reload', async () => {
    const replace = { id: 't3', description: "Replace the section 'Risks' of the briefing of Acme renewal with: x", tool: 'update_briefing', created_at: '' };
    let waiting = [replace];
    fakeCore.install({
      list_assistant_proposals: () => waiting,
      approve_task: () => {
        waiting = [];
        return "Updated 'Risks' section — visible now.";
      },
    });
    const reloads: Event[] = [];
    const onChange = (e: Event) => reloads.push(e);
    window.addEventListener('briefing-changed', onChange);
    panel();
    fireEvent.click(await screen.findByRole('button', { name: 'Approve' }));
    await screen.findByText("Approved — Updated 'Risks' section — visible now.");
    window.removeEventListener('briefing-changed', onChange);
    expect(reloads).toHaveLength(1);
  });

  it('dismissing changes nothing and a failed approval says why', async () => {
    let waiting = [archive, { ...archive, id: 't2', description: 'Delete the fact acme.hq' }];
    fakeCore.install({
      list_assistant_proposals: () => waiting,
      dismiss_task: ({ taskId }) => {
        waiting = waiting.filter((p) => p.id !== taskId);
        return 'Dismissed.';
      },
      approve_task: () => Promise.reject(new Error('Fact not found: acme.hq')),
    });
    panel();
    await screen.findByText('Qel asks to make 2 changes');
    fireEvent.click(screen.getAllByRole('button', { name: 'Dismiss' })[0]);
    await screen.findByText("Dismissed — nothing changed: Archive the meeting 'Kickoff' (reason: duplicate)");
    fireEvent.click(await screen.findByRole('button', { name: 'Approve' }));
    await screen.findByText('The change could not be made: Fact not found: acme.hq');
    expect(fakeCore.calls('dismiss_task')).toEqual([{ taskId: 't1' }]);
  });
});

describe('notes context', () => {
  const NOTES: ChatContext = { type: 'notes', id: 'page1', label: 'Plan' };
  const suggestion = { id: 'pr1', title: 'Add dates', rationale: 'Dates are missing', after_preview: 'Due Friday', target_page_id: 'page1', status: 'pending', proposal_payload: { markdown: '- Due Friday' } };

  beforeEach(() => {
    fakeCore.install({
      get_notes_home: () => ({ pages: [], folders: [], pending_proposals: [suggestion] }),
      chat_notes: ({ question }) => ({ answer: `notes: ${String(question)}` }),
      accept_note_proposal: () => null,
      reject_note_proposal: () => null,
    });
  });

  it('answers through chat_notes without a target and steers the focused block with one', async () => {
    panel(NOTES);
    await screen.findByText('1 note suggestion to review');
    type('what is open?');
    await screen.findByText('notes: what is open?');
    expect(fakeCore.calls('chat_notes')[0]).toEqual({ question: 'what is open?', pageId: 'page1' });

    const refined: N[] = [];
    const onRefine = (e: Event) => refined.push((e as CustomEvent).detail);
    window.addEventListener('notes:qel-refine-proposal', onRefine);
    act(() => {
      window.dispatchEvent(new CustomEvent('notes:proposal-focus', { detail: { workId: 'w9', pageId: 'other', title: 'Elsewhere' } }));
      window.dispatchEvent(new CustomEvent('notes:proposal-focus', { detail: { workId: 'w1', pageId: 'page1', title: 'Summary', prompt: 'sum' } }));
    });
    expect(screen.getByText('Working on proposal').nextSibling?.textContent).toBe('Summary');
    expect(input().getAttribute('placeholder')).toBe('Ask for changes to this proposal...');
    type('add owners');
    await screen.findByText(/I added that as criteria on the same inline proposal/);
    window.removeEventListener('notes:qel-refine-proposal', onRefine);
    expect(refined).toEqual([{ workId: 'w1', proposalId: undefined, pageId: 'page1', prompt: 'add owners' }]);
    expect(fakeCore.calls('chat_notes')).toHaveLength(1);
  });

  it('"Work on" targets a suggestion; accept and reject reload the list and refresh the notes', async () => {
    panel(NOTES);
    await screen.findByText('Add dates');
    fireEvent.click(screen.getByRole('button', { name: 'Work on' }));
    expect(screen.getByText('Working on proposal').nextSibling?.textContent).toBe('Add dates');
    const refreshed = vi.fn();
    window.addEventListener('notes:refresh', refreshed);
    fireEvent.click(screen.getByRole('button', { name: 'Accept suggestion' }));
    await waitFor(() => expect(refreshed).toHaveBeenCalledTimes(1));
    fireEvent.click(screen.getByRole('button', { name: 'Reject suggestion' }));
    await waitFor(() => expect(refreshed).toHaveBeenCalledTimes(2));
    window.removeEventListener('notes:refresh', refreshed);
    expect(fakeCore.calls('accept_note_proposal')).toEqual([{ proposalId: 'pr1' }]);
    expect(fakeCore.calls('reject_note_proposal')).toEqual([{ proposalId: 'pr1' }]);
    // First load, each decision's reload, and each "notes:refresh" heard by the panel itself.
    expect(fakeCore.calls('get_notes_home').length).toBeGreaterThanOrEqual(3);
  });
});

describe('the panel width', () => {
  const setWindowWidth = (px: number) => {
    Object.defineProperty(window, 'innerWidth', { value: px, configurable: true });
    fireEvent(window, new Event('resize'));
  };
  const width = () => (screen.getByRole('complementary', { name: 'Chat' }) as HTMLElement).style.width;

  it('follows the window until the user drags it', () => {
    const before = window.innerWidth;
    setWindowWidth(1280);
    panel();
    expect(width()).toBe('340px');
    act(() => setWindowWidth(900));
    expect(width()).toBe('252px');
    fireEvent.pointerDown(screen.getByTestId('chat-resize'), { clientX: 600 });
    fireEvent.pointerMove(window, { clientX: 500 });
    fireEvent.pointerUp(window);
    expect(width()).toBe('352px');
    act(() => setWindowWidth(1280));
    expect(width()).toBe('352px');
    setWindowWidth(before);
  });
});
