// Root of the heads-up context strip: the topic and the question of the newest suggestion.
import { useState } from 'react';
import { DRAG_REGION, startWindowDrag } from '../../components/windowDrag';
import { useOpenSession } from '../../hooks/useOpenSession';
import { usePolling } from '../../hooks/usePolling';
import { invoke } from '../../ipc';
import type { LiveCard } from '../../ipc-types';
import { CARD_POLL_MS } from './HudAnswerCards';
import { stripLine } from './hudModel';

export function HudContextStrip() {
  const session = useOpenSession(true);
  const sessionId = session?.id ?? null;
  const [cards, setCards] = useState<LiveCard[]>([]);
  usePolling(
    async () => {
      if (!sessionId) return;
      const answer = await invoke('get_active_cards', { sessionId });
      if (Array.isArray(answer)) setCards(answer);
    },
    CARD_POLL_MS,
    sessionId !== null,
    sessionId,
  );
  const line = sessionId ? stripLine(cards) : null;

  return (
    <div
      data-window-root="HudContextStrip"
      {...DRAG_REGION}
      onMouseDown={startWindowDrag}
      className="m-1 flex h-[calc(100vh-8px)] items-center gap-2 whitespace-nowrap rounded-full bg-[rgba(10,12,20,0.82)] px-3 text-xs text-white"
    >
      {line ? (
        <>
          <span className="text-white/50">Topic:</span>
          <span className="max-w-[200px] truncate">{line.topic}</span>
          <span className="text-white/50">Asked:</span>
          <span className="truncate">{line.asked}</span>
        </>
      ) : (
        <span className="flex-1 text-center text-white/60">{sessionId ? 'Listening...' : 'No active session'}</span>
      )}
    </div>
  );
}
