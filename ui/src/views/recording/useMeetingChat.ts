// The meeting chat's state: readiness of the local model, the meeting title, the prep turns
// shown at the start of a live meeting, and the questions with their answers. While the meeting
// runs questions go to the live chat; afterwards to the meeting chat with the conversation so far.
//
// Each reset (new session, or the meeting going live or ending) starts a new generation; an
// answer that arrives for an older generation is dropped, so it never lands in a chat (or in
// the history) it was not asked in.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useAssistantProposals } from '../../hooks/useAssistantProposals';
import { useSessionTitle } from '../../hooks/useSessionTitle';
import type { AssistantProposal } from '../../ipc-types';
import { invoke } from '../../ipc';
import { logFailed } from '../../logFailed';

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
  const waiting = useAssistantProposals(sessionId);
  const title = useSessionTitle(sessionId);
  const history = useRef('');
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
        .then((ok) => {
          if (stopped) return;
          if (ok) setReady(true);
          else timer = window.setTimeout(attempt, READY_RETRY_MS);
        });
    };
    attempt();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, []);

  useEffect(() => {
    const gen = ++generation.current;
    setMessages([]);
    setInput('');
    history.current = '';
    sendingRef.current = false;
    setSending(false);
    if (sessionId === null || !isLive) return;
    invoke('get_prep_chat_for_session', { sessionId })
      .then((turns) => {
        if (generation.current !== gen || !Array.isArray(turns)) return;
        const usable = turns.filter((t) => t?.role && t?.content);
        if (usable.length === 0) return;
        const from = Math.max(0, usable.length - PREP_TURNS_SHOWN);
        setMessages([
          { id: 'prep-divider', role: 'assistant', content: '--- From prep ---' },
          ...usable.slice(from).map((t, k): ChatMessage => ({
            id: `prep-${from + k}`,
            role: t.role === 'user' ? 'user' : 'assistant',
            content: String(t.content),
          })),
          { id: 'prep-end', role: 'assistant', content: '--- Live meeting ---' },
        ]);
      })
      .catch(logFailed('get_prep_chat_for_session'));
  }, [sessionId, isLive]);

  useEffect(() => {
    if (!messages.some((m) => m.fresh)) return;
    const timer = window.setTimeout(() => setMessages((list) => list.map((m) => (m.fresh ? { ...m, fresh: false } : m))), FRESH_MS);
    return () => window.clearTimeout(timer);
  }, [messages]);

  const send = useCallback(() => {
    const message = inputRef.current.trim();
    if (message === '' || sendingRef.current || !ready || sessionId === null) return;
    const gen = generation.current;
    const live = isLive;
    sendingRef.current = true;
    setSending(true);
    setMessages((list) => [...list, { id: `u-${Date.now()}`, role: 'user', content: message }]);
    setInput('');
    const call = live
      ? invoke('chat_live', { sessionId, message })
      : invoke('chat_meeting', { sessionId, message, history: history.current });
    call
      .then((answer) => {
        if (generation.current !== gen) return;
        const text = String(answer ?? '');
        history.current += `User: ${message}\nAssistant: ${text}\n`;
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
  }, [sessionId, isLive, ready, waiting.refresh]);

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
    messages, input, setInput, sending, ready, title, send,
    proposals: waiting.proposals, decidingProposals: waiting.deciding, decideProposal,
  };
}
