// The core's word on how the held session's transcript is being made: live captions behind or
// skipped while it records, and the after-meeting decode's progress until its final labels. A
// session opened later is asked for where its decode is, and the user may start it again when
// it is owed, stopped or failed. The texts are decided in transcript/health.ts; this hook only
// keeps the state and a clock.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../ipc';
import type { FinalTranscriptState } from '../ipc-types';
import {
  finalFromCore,
  finalNotice,
  lagNotice,
  LAG_SHOWN_AT_S,
  LAG_SKIPS_AT_S,
  nextFinal,
  noLag,
  unsavedNotice,
  withLag,
  type FinalState,
  type LagState,
} from '../transcript/health';

export interface TranscriptHealth {
  lag: string | null;
  final: string | null;
  // How much of the stored meeting's recording could not be saved, worded.
  unsaved: string | null;
  // The core would make the full transcript now if asked.
  canStart: boolean;
  start: () => Promise<void>;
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
  const [canStart, setCanStart] = useState(false);
  const [unsavedS, setUnsavedS] = useState<number | null>(null);
  const current = useRef(sessionId);
  current.current = sessionId;

  // The core's own word; an event that came first is newer and stays.
  const ask = useCallback((id: string, replace: boolean) => {
    void invoke('get_final_transcript_state', { sessionId: id })
      .then((answer: FinalTranscriptState | null) => {
        if (current.current !== id) return;
        setCanStart(answer?.can_start ?? false);
        setUnsavedS(answer?.unsaved_seconds ?? null);
        setFinal((s) => (replace || s.kind === 'none' ? finalFromCore(answer) : s));
      })
      .catch(() => undefined);
  }, []);

  useEffect(() => {
    setLag(noLag);
    setFinal({ kind: 'none' });
    setCanStart(false);
    setUnsavedS(null);
    lastTaken.current = {};
    behind.current = {};
    if (sessionId === null) return;
    ask(sessionId, false);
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
          if (!mine(p)) return;
          setFinal((s) => nextFinal(s, event, p));
          // Whether it may be started again is the core's to say once it has ended.
          if (event === 'transcript:full_decode_progress') setCanStart(false);
          else ask(sessionId, false);
        }),
    );
    return () => {
      offLag();
      for (const off of offs) off();
    };
  }, [sessionId, ask]);

  const start = useCallback(async () => {
    const id = current.current;
    if (id === null) return;
    try {
      const answer = await invoke('start_final_transcript', { sessionId: id });
      if (current.current !== id) return;
      setCanStart(answer?.can_start ?? false);
      setFinal(finalFromCore(answer));
    } catch (err) {
      // The state is asked again (the core may have started it meanwhile); the caller shows why.
      ask(id, true);
      throw err;
    }
  }, [ask]);

  return { lag: lagNotice(lag), final: finalNotice(final), unsaved: unsavedNotice(unsavedS), canStart, start };
}
