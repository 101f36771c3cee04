// The core's word on how the held session's transcript is being made: live captions behind or
// skipped while it records, and the after-meeting decode's progress until its final labels. The
// texts are decided in transcript/health.ts; this hook only keeps the state and a clock.
import { useEffect, useRef, useState } from 'react';
import { listen } from '../ipc';
import { finalNotice, lagNotice, LAG_SHOWN_AT_S, LAG_SKIPS_AT_S, nextFinal, noLag, withLag, type FinalState, type LagState } from '../transcript/health';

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
  // The core sends each lane's lag about once a second while it is behind; a second apart is
  // plenty for the figure. The word that a lane is back, or has skipped, is never dropped.
  const lastTaken = useRef<Record<string, number>>({});
  const behind = useRef<Record<string, boolean>>({});

  useEffect(() => {
    setLag(noLag);
    setFinal({ kind: 'none' });
    lastTaken.current = {};
    behind.current = {};
    if (sessionId === null) return;
    const mine = (p: Record<string, unknown>) => p.session_id === sessionId;
    const offLag = listen('transcript:lag', (payload) => {
      const p = fields(payload);
      if (!mine(p) || typeof p.lag_seconds !== 'number') return;
      const lagS = p.lag_seconds as number;
      const source = typeof p.source === 'string' ? p.source : 'system';
      const skipped = typeof p.skipped === 'boolean' ? p.skipped : undefined;
      const at = Date.now();
      const nowBehind = lagS >= LAG_SHOWN_AT_S;
      const same = behind.current[source] === nowBehind && !(skipped ?? lagS >= LAG_SKIPS_AT_S);
      if (same && at - (lastTaken.current[source] ?? 0) < 1000) return;
      lastTaken.current[source] = at;
      behind.current[source] = nowBehind;
      setLag((s) => withLag(s, lagS, source, skipped));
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
