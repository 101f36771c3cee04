// The meeting chat's state: readiness of the local model, the meeting title, the prep turns
// shown at the start of a live meeting, and the questions with their answers. While the meeting
// runs questions go to the live chat; afterwards to the meeting chat with the conversation so far.
//
// Each reset (new session, or the meeting going live or ending) starts a new generation; an
// answer that arrives for an older generation is dropped, so it never lands in a chat (or in
// the history) it was not asked in.
//
// The questions answered while live are stored as the session's "live" chat, and shown again
// after End (and when the page comes back during the meeting); the meeting chat's history
// still starts with the first question asked after the end.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useAssistantProposals } from '../../hooks/useAssistantProposals';
import { useSessionTitle } from '../../hooks/useSessionTitle';
import type { AssistantProposal } from '../../ipc-types';
import { invoke } from '../../ipc';
import { logFailed } from '../../logFailed';
import { parseHistory, type ChatMsg } from '../chat/chatModel';
import { rememberTypedAddresses } from '../../typedAddresses';

export interface ChatMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  fresh?: boolean;
}

export const READY_RETRY_MS = 2000;
// Long enough to read the new answer's first lines before the highlight goes.
export const FRESH_MS = 9000;
export const PREP_TURNS_SHOWN = 6;
export const FAILURE_TEXT = 'Something went wrong. Try asking again in a moment.';
export const LIVE_DIVIDER = '--- Live meeting ---';
const LIVE_CONTEXT = 'live';

// The live chat of one session: what the store held (null until it has answered) and the
// turns answered since, which a save appends to it.
interface LiveChat {
  session: string | null;
  stored: ChatMsg[] | null;
  added: ChatMsg[];
}

const liveTurnMessages = (turns: ChatMsg[]): ChatMessage[] =>
  turns.map((t, k) => ({ id: `live-${k}`, role: t.role === 'user' ? 'user' : 'assistant', content: t.content }));

// The failure as the core gave it ("Chat failed: …" names the cause); the general text only
// when the failure carries none.
export function failureText(err: unknown): string {
  const cause = (err instanceof Error ? err.message : typeof err === 'string' ? err : '').trim();
  return cause === '' ? FAILURE_TEXT : `Something went wrong: ${cause}`;
}

export interface MeetingChat {
  messages: ChatMessage[];
  input: string;
  setInput(text: string): void;
  sending: boolean;
  ready: boolean;
  // While no model file is installed: the folder one goes into ('' when the core named none).
  noModelIn: string | null;
  title: string;
  send(): void;
  // The changes Qel asked for that wait for the user's Approve or Dismiss.
  proposals: AssistantProposal[];
  decidingProposals: ReadonlySet<string>;
  decideProposal(proposal: AssistantProposal, approve: boolean): void;
}

export function useMeetingChat(sessionId: string | null, isLive: boolean): MeetingChat {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [input, setInput] = useState('');
  const [sending, setSending] = useState(false);
  const [ready, setReady] = useState(false);
  const [noModelIn, setNoModelIn] = useState<string | null>(null);
  const waiting = useAssistantProposals(sessionId);
  const title = useSessionTitle(sessionId);
  const history = useRef('');
  const live = useRef<LiveChat>({ session: null, stored: null, added: [] });
  const generation = useRef(0);
  const sendingRef = useRef(false);
  const inputRef = useRef(input);
  inputRef.current = input;

  useEffect(() => {
    let timer: number | undefined;
    let stopped = false;
    const attempt = () => {
      invoke('is_llm_ready')
        .then((ok) => ok === true)
        .catch(() => false)
        .then(async (ok) => {
          if (stopped) return;
          if (ok) {
            setReady(true);
            setNoModelIn(null);
            return;
          }
          // Not ready: warming up, or nothing to warm up until a model file is placed.
          const status = await invoke('get_llm_status').catch(() => null);
          if (stopped) return;
          setNoModelIn(status?.model_available === false ? (status.models_dir ?? '') : null);
          timer = window.setTimeout(attempt, READY_RETRY_MS);
        });
    };
    attempt();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, []);

  const saveLive = useCallback(() => {
    const chat = live.current;
    // Before the store has answered, a save would replace what it holds; the load saves then.
    if (chat.session === null || chat.stored === null) return;
    invoke('save_chat_history', {
      contextType: LIVE_CONTEXT,
      contextId: chat.session,
      messages: JSON.stringify([...chat.stored, ...chat.added]),
    }).catch(logFailed('save_chat_history'));
  }, []);

  // The session's whole live chat: stored turns, then those answered since.
  const loadLive = useCallback(
    async (session: string): Promise<ChatMsg[]> => {
      if (live.current.session !== session) live.current = { session, stored: null, added: [] };
      if (live.current.stored === null) {
        const text = await invoke('load_chat_history', { contextType: LIVE_CONTEXT, contextId: session }).catch(
          logFailed('load_chat_history', '[]'),
        );
        const chat = live.current;
        if (chat.session !== session) return [];
        if (chat.stored === null) {
          chat.stored = parseHistory(text);
          if (chat.added.length > 0) saveLive();
        }
      }
      return [...(live.current.stored ?? []), ...live.current.added];
    },
    [saveLive],
  );

  useEffect(() => {
    const gen = ++generation.current;
    setMessages([]);
    setInput('');
    history.current = '';
    sendingRef.current = false;
    setSending(false);
    if (sessionId === null) return;
    // Turns answered from here on are in the list already; the ones before are shown with the load.
    const shownBefore = live.current.session === sessionId ? live.current.added.length : 0;
    const liveChat = loadLive(sessionId).then((turns) =>
      turns.slice(0, turns.length - (live.current.added.length - shownBefore)),
    );
    if (!isLive) {
      void liveChat.then((turns) => {
        if (generation.current !== gen || turns.length === 0) return;
        setMessages((list) => [
          { id: 'live-divider', role: 'assistant', content: LIVE_DIVIDER },
          ...liveTurnMessages(turns),
          ...list,
        ]);
      });
      return;
    }
    const prep = invoke('get_prep_chat_for_session', { sessionId })
      .then((turns): ChatMessage[] => {
        if (!Array.isArray(turns)) return [];
        const usable = turns.filter((t) => t?.role && t?.content);
        if (usable.length === 0) return [];
        const from = Math.max(0, usable.length - PREP_TURNS_SHOWN);
        return [
          { id: 'prep-divider', role: 'assistant', content: '--- From prep ---' },
          ...usable.slice(from).map((t, k): ChatMessage => ({
            id: `prep-${from + k}`,
            role: t.role === 'user' ? 'user' : 'assistant',
            content: String(t.content),
          })),
          { id: 'prep-end', role: 'assistant', content: LIVE_DIVIDER },
        ];
      })
      .catch(logFailed('get_prep_chat_for_session', []));
    void Promise.all([prep, liveChat]).then(([prepTurns, turns]) => {
      if (generation.current !== gen || prepTurns.length + turns.length === 0) return;
      setMessages((list) => [...prepTurns, ...liveTurnMessages(turns), ...list]);
    });
  }, [sessionId, isLive, loadLive]);

  useEffect(() => {
    if (!messages.some((m) => m.fresh)) return;
    const timer = window.setTimeout(() => setMessages((list) => list.map((m) => (m.fresh ? { ...m, fresh: false } : m))), FRESH_MS);
    return () => window.clearTimeout(timer);
  }, [messages]);

  const send = useCallback(() => {
    const message = inputRef.current.trim();
    if (message === '' || sendingRef.current || !ready || sessionId === null) return;
    const gen = generation.current;
    const asLive = isLive;
    const askedAt = new Date().toISOString();
    sendingRef.current = true;
    setSending(true);
    setMessages((list) => [...list, { id: `u-${Date.now()}`, role: 'user', content: message }]);
    rememberTypedAddresses(message);
    setInput('');
    const call = asLive
      ? invoke('chat_live', { sessionId, message })
      : invoke('chat_meeting', { sessionId, message, history: history.current });
    call
      .then((answer) => {
        if (generation.current !== gen) return;
        const text = String(answer ?? '');
        history.current += `User: ${message}\nAssistant: ${text}\n`;
        if (asLive && live.current.session === sessionId) {
          live.current.added.push(
            { role: 'user', content: message, timestamp: askedAt },
            { role: 'assistant', content: text, timestamp: new Date().toISOString() },
          );
          saveLive();
        }
        setMessages((list) => [...list, { id: `a-${Date.now()}`, role: 'assistant', content: text, fresh: true }]);
        void waiting.refresh();
      })
      .catch((err: unknown) => {
        if (generation.current !== gen) return;
        setMessages((list) => [...list, { id: `e-${Date.now()}`, role: 'assistant', content: failureText(err) }]);
      })
      .finally(() => {
        if (generation.current !== gen) return;
        sendingRef.current = false;
        setSending(false);
      });
  }, [sessionId, isLive, ready, waiting.refresh, saveLive]);

  const decideProposal = useCallback(
    (p: AssistantProposal, approve: boolean) => {
      const gen = generation.current;
      void waiting.decide(p, approve).then((line) => {
        if (generation.current !== gen) return;
        setMessages((list) => [...list, { id: `d-${Date.now()}`, role: 'assistant', content: line }]);
      });
    },
    [waiting.decide],
  );

  return {
    messages, input, setInput, sending, ready, noModelIn, title, send,
    proposals: waiting.proposals, decidingProposals: waiting.deciding, decideProposal,
  };
}
