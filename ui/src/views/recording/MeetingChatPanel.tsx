// The right-hand column of the live meeting view: a short chat with Qel about the meeting on
// screen. State lives in `useMeetingChat`; this draws it.
import { Send } from 'lucide-react';
import { useEffect, useRef } from 'react';
import { AssistantProposals } from '../../components/AssistantProposals';
import { PresenceFigure } from '../../components/PresenceFigure';
import { RichText } from '../../components/RichText';
import { SketchFrame } from '../../components/SketchPieces';
import { noModelText } from '../../text';
import { useMeetingChat, type ChatMessage } from './useMeetingChat';

export interface MeetingChatPanelProps {
  sessionId: string | null;
  isLive?: boolean;
}

const kAfterSuggestions = [
  'What were the action items?',
  'Summarize this meeting',
  'What decisions were made?',
  'Create structured notes I can share',
  'Who spoke the most?',
];

function liveSuggestions(title: string): string[] {
  return [
    title ? `Summarize the discussion on "${title}"` : 'Summarize the discussion',
    'What action items have come up?',
    'What should I ask about next?',
    'Any decisions made so far?',
  ];
}

export function MeetingChatPanel({ sessionId, isLive = false }: MeetingChatPanelProps) {
  const chat = useMeetingChat(sessionId, isLive);
  const listRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const list = listRef.current;
    if (list) list.scrollTop = list.scrollHeight;
  }, [chat.messages]);

  let lastFresh: ChatMessage | undefined;
  for (const m of chat.messages) if (m.fresh) lastFresh = m;
  const blank = chat.input.trim() === '';

  return (
    <div className="flex h-full min-h-0 flex-col" aria-label="Meeting chat">
      <header className="flex items-center gap-2 px-4 py-3">
        <span className="t-h3">Qel</span>
        {isLive && (
          <span className="rounded bg-[var(--danger-muted)] px-1.5 py-0.5 text-[10px] font-semibold text-[var(--danger-text)]">LIVE</span>
        )}
      </header>
      {!chat.ready && chat.noModelIn !== null && (
        <div role="status" aria-label="Qel status" className="mx-4 mb-2 rounded border border-[var(--warning)] bg-[var(--warning-muted)] px-2 py-1.5 text-xs text-[var(--warning-text)]">
          {noModelText(chat.noModelIn || null)} The transcript and your notes keep working.
        </div>
      )}
      {!chat.ready && chat.noModelIn === null && (
        <div role="status" aria-label="Qel status" className="mx-4 mb-2 flex items-center gap-2 rounded border border-[var(--info)] bg-[var(--info-muted)] px-2 py-1.5 text-xs text-[var(--info-text)]">
          <PresenceFigure state="thinking" size="micro" forceVisible />
          Qel is warming up. You can ask in a moment.
        </div>
      )}
      <div ref={listRef} className="notepad-scroll min-h-0 flex-1 space-y-2 overflow-y-auto px-4 pb-3" role="log" aria-label="Chat messages">
        {chat.messages.length === 0 ? (
          <div className="py-6 text-center">
            <p className="text-sm text-[var(--text-secondary)]">Ask Qel about this meeting</p>
            <div className="mt-3 flex flex-col items-center gap-1.5">
              {(isLive ? liveSuggestions(chat.title) : kAfterSuggestions).map((s) => (
                <button key={s} type="button" disabled={!chat.ready} onClick={() => chat.setInput(s)} className="glass-button rounded-full px-3 py-1 text-xs disabled:opacity-40">
                  {s}
                </button>
              ))}
            </div>
          </div>
        ) : (
          chat.messages.map((m, n) => {
            const highlighted = m === lastFresh;
            return (
              // Ids are times in milliseconds and may repeat; the list only grows between resets.
              <div key={`${n}:${m.id}`} className={m.role === 'user' ? 'flex justify-end' : 'relative flex justify-start'} data-role={m.role} data-fresh={highlighted || undefined}>
                {highlighted && <span aria-hidden className="absolute top-3 -left-2 h-1.5 w-1.5 rounded-full bg-[var(--accent)] shadow-[0_0_6px_var(--accent)]" />}
                <div
                  className={
                    'max-w-[85%] rounded-lg px-3 py-2 ' +
                    (m.role === 'user'
                      ? 'bg-[var(--accent-muted)]'
                      : highlighted
                        ? 'border border-[var(--accent)] bg-[var(--bg-surface)] shadow-[inset_2px_0_0_var(--accent)]'
                        : 'border border-[var(--border-default)] bg-[var(--bg-surface)]')
                  }
                >
                  <RichText text={m.content} compact />
                </div>
              </div>
            );
          })
        )}
        <AssistantProposals proposals={chat.proposals} deciding={chat.decidingProposals} onDecide={chat.decideProposal} />
        {chat.sending && (
          <div className="flex items-center gap-2 rounded-lg border border-[var(--border-default)] px-3 py-2 text-xs text-[var(--text-secondary)]">
            <PresenceFigure state="writing" size="compact" forceVisible />
            Qel is writing
          </div>
        )}
      </div>
      <div className="px-3 pb-3">
        <SketchFrame padding={8} amp={1.3} seed={17} stroke="var(--ember, var(--accent))" strokeWidth={1.3}>
          <div className="flex items-center gap-2">
            <input
              value={chat.input}
              onChange={(e) => chat.setInput(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !e.shiftKey) {
                  e.preventDefault();
                  chat.send();
                }
              }}
              disabled={!chat.ready}
              placeholder={chat.ready ? 'Ask Qel anything…' : chat.noModelIn !== null ? 'No language model installed' : 'Qel is warming up…'}
              aria-label="Ask Qel"
              className="min-w-0 flex-1 bg-transparent text-sm outline-none"
            />
            <button
              type="button"
              title="Send message"
              aria-label="Send message"
              disabled={blank || chat.sending || !chat.ready}
              onClick={chat.send}
              className="rounded p-1 text-[var(--accent)] disabled:opacity-40"
            >
              <Send aria-hidden size={14} />
            </button>
          </div>
        </SketchFrame>
      </div>
    </div>
  );
}
