import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore, IpcError } from '../../testing/fakeCore';
import { installMedia, resetPage } from '../../testing/media';
import { MeetingChatPanel } from './MeetingChatPanel';
import { FAILURE_TEXT, LIVE_DIVIDER } from './useMeetingChat';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

// Answers each chat call when the test says so.
function deferredChat() {
  const pending: { resolve: (v: string) => void; reject: (e: Error) => void }[] = [];
  const handler = () => new Promise<string>((resolve, reject) => pending.push({ resolve, reject }));
  return { handler, pending };
}

// The core's chat-history store: one message text per context, as the page saved it.
function historyStore(seed: Record<string, unknown[]> = {}) {
  const rows = new Map(Object.entries(seed).map(([k, v]) => [k, JSON.stringify(v)]));
  const key = (a: Record<string, unknown>) => `${a.contextType}:${a.contextId ?? ''}`;
  return {
    handlers: {
      load_chat_history: (a: Record<string, unknown>) => rows.get(key(a)) ?? '[]',
      save_chat_history: (a: Record<string, unknown>) => {
        rows.set(key(a), String(a.messages));
        return null;
      },
    },
    turns: (k: string) => (JSON.parse(rows.get(k) ?? '[]') as { role: string; content: string }[]).map((m) => `${m.role}: ${m.content}`),
  };
}

function installCore(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  fakeCore.install({
    is_llm_ready: () => true,
    get_session_info: () => ({ id: 's1', title: 'Roadmap', started_at: '', ended_at: null, total_segments: 0 }),
    get_prep_chat_for_session: () => [],
    ...historyStore().handlers,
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

  it('says that no model is installed and where the file goes, and keeps looking for one', async () => {
    let ready = false;
    installCore({
      is_llm_ready: () => ready,
      get_llm_status: () => ({ status: 'not_downloaded', model_available: ready, models_dir: '/data/llm-models' }),
    });
    render(<MeetingChatPanel sessionId="s1" isLive />);
    await flush();
    expect(screen.getByRole('status', { name: 'Qel status' }).textContent).toBe(
      'No language model is installed. Place a .gguf model file in /data/llm-models, then press Wake up in Settings → AI. ' +
        'The transcript and your notes keep working.',
    );
    expect(screen.queryByText(/warming up/)).toBeNull();
    expect(screen.getByPlaceholderText('No language model installed')).toHaveProperty('disabled', true);
    ready = true;
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(screen.queryByRole('status', { name: 'Qel status' })).toBeNull();
    expect(screen.getByPlaceholderText('Ask Qel anything…')).toHaveProperty('disabled', false);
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
    expect(shown()).toEqual([LIVE_DIVIDER, 'during', 'live answer']);
    await ask('q');
    await act(async () => chat.pending[0].resolve('a'));
    await ask('broken');
    await act(async () => chat.pending[1].reject(new IpcError('boom')));
    await ask('next');
    expect(fakeCore.calls('chat_meeting').map((c) => c.history)).toEqual(['', 'User: q\nAssistant: a\n', 'User: q\nAssistant: a\n']);
  });

  it('stores the answered live questions and shows them again after End and on a new page', async () => {
    const store = historyStore({ 'live:s1': [{ role: 'user', content: 'asked before a reload' }, { role: 'assistant', content: 'its answer' }] });
    const chat = deferredChat();
    installCore({
      ...store.handlers,
      get_prep_chat_for_session: () => [{ role: 'user', content: 'prep question' }],
      chat_live: chat.handler,
      chat_meeting: () => 'after answer',
    });
    const { rerender, unmount } = render(<MeetingChatPanel sessionId="s1" isLive />);
    await flush();
    expect(shown()).toEqual(['--- From prep ---', 'prep question', LIVE_DIVIDER, 'asked before a reload', 'its answer']);
    await ask('budget?');
    await act(async () => chat.pending[0].resolve('up 4%'));
    // A failed question is not part of the stored chat.
    await ask('broken');
    await act(async () => chat.pending[1].reject(new IpcError('Chat failed: model stopped')));
    expect(store.turns('live:s1')).toEqual(['user: asked before a reload', 'assistant: its answer', 'user: budget?', 'assistant: up 4%']);

    rerender(<MeetingChatPanel sessionId="s1" isLive={false} />);
    await flush();
    const afterEnd = [LIVE_DIVIDER, 'asked before a reload', 'its answer', 'budget?', 'up 4%'];
    expect(shown()).toEqual(afterEnd);
    await ask('recap');
    expect(shown()).toEqual([...afterEnd, 'recap', 'after answer']);
    expect(fakeCore.calls('chat_meeting')[0].history).toBe('');
    // The meeting chat's answers stay out of the live chat.
    expect(store.turns('live:s1')).toHaveLength(4);

    unmount();
    render(<MeetingChatPanel sessionId="s1" />);
    await flush();
    expect(shown()).toEqual(afterEnd);
  });

  it('keeps the stored live chat when a question is answered before the store answers', async () => {
    const store = historyStore({ 'live:s1': [{ role: 'user', content: 'earlier' }, { role: 'assistant', content: 'earlier answer' }] });
    let answerLoad: () => void = () => undefined;
    installCore({
      ...store.handlers,
      load_chat_history: (a) => new Promise((resolve) => (answerLoad = () => resolve(store.handlers.load_chat_history(a)))),
      chat_live: () => 'now',
    });
    render(<MeetingChatPanel sessionId="s1" isLive />);
    await flush();
    await ask('quick');
    expect(fakeCore.calls('save_chat_history')).toEqual([]);
    await act(async () => answerLoad());
    expect(shown()).toEqual(['earlier', 'earlier answer', 'quick', 'now']);
    expect(store.turns('live:s1')).toEqual(['user: earlier', 'assistant: earlier answer', 'user: quick', 'assistant: now']);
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
