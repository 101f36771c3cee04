// The core's word on how the held session's transcript is being made: live captions behind or
// skipped while it records, and the after-meeting decode's progress until its final labels. The
// texts are decided in transcript/health.ts; this hook only keeps the state and a clock.
import { useEffect, useRef, useState } from 'react';
import { listen } from '../ipc';
import { finalNotice, lagNotice, LAG_QUIET_MS, LAG_SKIPS_AT_S, nextFinal, noLag, withLag, type FinalState, type LagState } from '../transcript/health';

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
  const [now, setNow] = useState(() => Date.now());
  // The core sends the lag on every turn of its loop while behind; a second apart is plenty.
  const lastTaken = useRef(0);

  useEffect(() => {
    setLag(noLag);
    setFinal({ kind: 'none' });
    lastTaken.current = 0;
    if (sessionId === null) return;
    const mine = (p: Record<string, unknown>) => p.session_id === sessionId;
    const offLag = listen('transcript:lag', (payload) => {
      const p = fields(payload);
      if (!mine(p) || typeof p.lag_seconds !== 'number') return;
      const at = Date.now();
      const lagS = p.lag_seconds as number;
      if (at - lastTaken.current < 1000 && lagS < LAG_SKIPS_AT_S) return;
      lastTaken.current = at;
      setLag((s) => withLag(s, lagS, at));
      setNow(at);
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

  // While a lag notice shows, the clock moves so it goes once the events stop.
  const showing = lag.lastLagS !== null && now - lag.lastLagAtMs < LAG_QUIET_MS;
  useEffect(() => {
    if (!showing) return;
    const timer = window.setTimeout(() => setNow(Date.now()), LAG_QUIET_MS);
    return () => window.clearTimeout(timer);
  }, [showing, now]);

  return { lag: lagNotice(lag, now), final: finalNotice(final) };
}
