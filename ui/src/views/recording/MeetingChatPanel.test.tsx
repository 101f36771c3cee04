import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore, IpcError } from '../../testing/fakeCore';
import { installMedia, resetPage } from '../../testing/media';
import { MeetingChatPanel } from './MeetingChatPanel';
import { FAILURE_TEXT } from './useMeetingChat';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

// Answers each chat call when the test says so.
function deferredChat() {
  const pending: { resolve: (v: string) => void; reject: (e: Error) => void }[] = [];
  const handler = () => new Promise<string>((resolve, reject) => pending.push({ resolve, reject }));
  return { handler, pending };
}

function installCore(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  fakeCore.install({
    is_llm_ready: () => true,
    get_session_info: () => ({ id: 's1', title: 'Roadmap', started_at: '', ended_at: null, total_segments: 0 }),
    get_prep_chat_for_session: () => [],
    ...extra,
  });
}

async function ask(text: string) {
  const box = screen.getByLabelText('Ask Qel');
  fireEvent.change(box, { target: { value: text } });
  fireEvent.keyDown(box, { key: 'Enter' });
  await flush();
}

const shown = () => [...document.querySelectorAll('[data-role]')].map((el) => el.textContent);

describe('MeetingChatPanel', () => {
  beforeEach(() => {
    fakeCore.reset();
    resetPage();
    installMedia();
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it('shows the last six usable prep turns between the dividers', async () => {
    const turns = Array.from({ length: 10 }, (_, n) => ({ role: n % 2 ? 'assistant' : 'user', content: `t${n}` }));
    installCore({ get_prep_chat_for_session: () => [{ role: 'user' }, ...turns, { role: '', content: 'x' }] });
    render(<MeetingChatPanel sessionId="s1" isLive />);
    await flush();
    expect(shown()).toEqual(['--- From prep ---', 't4', 't5', 't6', 't7', 't8', 't9', '--- Live meeting ---']);
    expect(document.querySelector('[data-role="user"]')?.textContent).toBe('t4');
  });

  it("shows a change the answer asked for after the meeting and approving it adds what it did", async () => {
    const rename = { id: 't1', description: "Rename speaker 2 to 'Dana' in 'Roadmap'", tool: 'rename_speaker', created_at: '' };
    let waiting: (typeof rename)[] = [];
    installCore({
      list_assistant_proposals: () => waiting,
      chat_meeting: () => {
        waiting = [rename];
        return 'That waits for your approval.';
      },
      approve_task: () => {
        waiting = [];
        return "Renamed speaker 2 to 'Dana' in session s1";
      },
    });
    render(<MeetingChatPanel sessionId="s1" />);
    await flush();
    await ask('call speaker 2 Dana');
    await flush();
    expect(screen.getByRole('region', { name: 'Waiting for your approval' }).textContent).toContain(rename.description);
    fireEvent.click(screen.getByRole('button', { name: 'Approve' }));
    await flush();
    await flush();
    expect(shown()).toContain("Approved — Renamed speaker 2 to 'Dana' in session s1");
    expect(screen.queryByRole('region', { name: 'Waiting for your approval' })).toBeNull();
  });

  it('offers the live suggestions with the title when there is no prep chat', async () => {
    installCore();
    render(<MeetingChatPanel sessionId="s1" isLive />);
    await flush();
    fireEvent.click(screen.getByText('Summarize the discussion on "Roadmap"'));
    expect((screen.getByLabelText('Ask Qel') as HTMLInputElement).value).toBe('Summarize the discussion on "Roadmap"');
    expect(fakeCore.calls('chat_live')).toEqual([]);
  });

  it('retries readiness every 2 s and keeps the input off until ready', async () => {
    let ready = false;
    installCore({ is_llm_ready: () => ready });
    const { unmount } = render(<MeetingChatPanel sessionId="s1" isLive />);
    await flush();
    expect(screen.getByPlaceholderText('Qel is warming up…')).toHaveProperty('disabled', true);
    await act(() => vi.advanceTimersByTimeAsync(1999));
    expect(fakeCore.calls('is_llm_ready')).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(fakeCore.calls('is_llm_ready')).toHaveLength(2);
    ready = true;
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(screen.getByPlaceholderText('Ask Qel anything…')).toHaveProperty('disabled', false);
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(fakeCore.calls('is_llm_ready')).toHaveLength(3);
    unmount();
  });

  it('sends one question at a time and says why an answer failed', async () => {
    const chat = deferredChat();
    installCore({ chat_live: chat.handler });
    render(<MeetingChatPanel sessionId="s1" isLive />);
    await flush();
    await ask('first');
    await ask('second');
    expect(fakeCore.calls('chat_live')).toEqual([{ sessionId: 's1', message: 'first' }]);
    expect(screen.getByText('Qel is writing')).toBeTruthy();
    await act(async () =>
      chat.pending[0].reject(new IpcError('Chat failed: HTTP POST failed: request cancelled because transcription is behind')),
    );
    expect(shown()).toEqual(['first', 'Something went wrong: Chat failed: HTTP POST failed: request cancelled because transcription is behind']);
    expect(screen.getByLabelText('Ask Qel')).toHaveProperty('value', 'second');

    // A failure that names no cause keeps the general text.
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Send message' })));
    await act(async () => chat.pending[1].reject(new IpcError('')));
    expect(shown().at(-1)).toBe(FAILURE_TEXT);
  });

  it('after the meeting asks the meeting chat with the history of answered questions', async () => {
    const chat = deferredChat();
    installCore({ chat_live: () => 'live answer', chat_meeting: chat.handler });
    const { rerender } = render(<MeetingChatPanel sessionId="s1" isLive />);
    await flush();
    await ask('during');
    expect(shown()).toEqual(['during', 'live answer']);
    rerender(<MeetingChatPanel sessionId="s1" isLive={false} />);
    await flush();
    expect(shown()).toEqual([]);
    await ask('q');
    await act(async () => chat.pending[0].resolve('a'));
    await ask('broken');
    await act(async () => chat.pending[1].reject(new IpcError('boom')));
    await ask('next');
    expect(fakeCore.calls('chat_meeting').map((c) => c.history)).toEqual(['', 'User: q\nAssistant: a\n', 'User: q\nAssistant: a\n']);
  });

  it('drops an answer that arrives after the meeting ended and frees the input', async () => {
    const chat = deferredChat();
    installCore({ chat_live: chat.handler, chat_meeting: () => 'after' });
    const { rerender } = render(<MeetingChatPanel sessionId="s1" isLive />);
    await flush();
    await ask('slow question');
    rerender(<MeetingChatPanel sessionId="s1" isLive={false} />);
    await flush();
    expect(screen.queryByText('Qel is writing')).toBeNull();
    await act(async () => chat.pending[0].resolve('late answer'));
    expect(shown()).toEqual([]);
    await ask('q');
    expect(shown()).toEqual(['q', 'after']);
    expect(fakeCore.calls('chat_meeting')[0].history).toBe('');
  });

  it('clears the fresh mark 9 s after the last change of the list', async () => {
    installCore({ chat_live: () => 'answer' });
    render(<MeetingChatPanel sessionId="s1" isLive />);
    await flush();
    await ask('one');
    expect(document.querySelector('[data-fresh]')?.textContent).toBe('answer');
    await act(() => vi.advanceTimersByTimeAsync(5000));
    await ask('two');
    await act(() => vi.advanceTimersByTimeAsync(8999));
    expect(document.querySelectorAll('[data-fresh]')).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(document.querySelectorAll('[data-fresh]')).toHaveLength(0);
  });
});
