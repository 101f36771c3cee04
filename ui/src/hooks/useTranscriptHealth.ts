// The core's word on how the held session's transcript is being made: live captions behind or
// skipped while it records, and the after-meeting decode's progress until its final labels. The
// texts are decided in transcript/health.ts; this hook only keeps the state and a clock.
import { useEffect, useRef, useState } from 'react';
import { listen } from '../ipc';
import { finalNotice, isBehind, lagNotice, LAG_SKIPS_AT_S, nextFinal, noLag, withLag, type FinalState, type LagState } from '../transcript/health';

export interface TranscriptHealth {
  lag: string | null;
  final: string | null;
}

function fields(payload: unknown): Record<string, unknown> {
  return typeof payload === 'object' && payload !== null ? (payload as Record<string, unknown>) : {};
}

export function useTranscriptHealth(sessionId: string | null): TranscriptHealth {
  const [lag, setLag] = useState<LagState>(noLag);
  const [final, setFinal] = useState<FinalState>({ kind: 'none' });
  // On a fast machine the core sends the lag many times a second while behind; a second apart
  // is plenty for the figure. The word that the lane is back, or has skipped, is never dropped.
  const lastTaken = useRef(0);
  const behind = useRef(false);

  useEffect(() => {
    setLag(noLag);
    setFinal({ kind: 'none' });
    lastTaken.current = 0;
    behind.current = false;
    if (sessionId === null) return;
    const mine = (p: Record<string, unknown>) => p.session_id === sessionId;
    const offLag = listen('transcript:lag', (payload) => {
      const p = fields(payload);
      if (!mine(p) || typeof p.lag_seconds !== 'number') return;
      const at = Date.now();
      const next = withLag(noLag, p.lag_seconds as number);
      const same = behind.current === isBehind(next) && (p.lag_seconds as number) < LAG_SKIPS_AT_S;
      if (same && at - lastTaken.current < 1000) return;
      lastTaken.current = at;
      behind.current = isBehind(next);
      setLag((s) => withLag(s, p.lag_seconds as number));
    });
    const offs = ['transcript:full_decode_progress', 'transcript:relabeled', 'transcript:diarization_incomplete'].map(
      (event) =>
        listen(event, (payload) => {
          const p = fields(payload);
          if (mine(p)) setFinal((s) => nextFinal(s, event, p));
        }),
    );
    return () => {
      offLag();
      for (const off of offs) off();
    };
  }, [sessionId]);

  return { lag: lagNotice(lag), final: finalNotice(final) };
}
