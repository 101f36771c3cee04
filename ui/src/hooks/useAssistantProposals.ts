// The changes the assistant asked for in a chat that wait for the user: the list, and the
// user's Approve (which runs the change) or Dismiss. Each decision answers the line the chat
// shows for it, whatever happened, and the list is read again after it.
import { useCallback, useEffect, useState } from 'react';
import { invoke } from '../ipc';
import type { AssistantProposal } from '../ipc-types';

export const proposalDone = (result: unknown): string => `Approved — ${typeof result === 'string' && result ? result : 'done'}`;
export const proposalDismissed = (description: string): string => `Dismissed — nothing changed: ${description}`;
export const proposalFailed = (cause: string): string => `The change could not be made: ${cause}`;

export function proposalCount(n: number): string {
  return n === 1 ? 'Qel asks to make 1 change' : `Qel asks to make ${n} changes`;
}

const causeOf = (err: unknown) => (err instanceof Error ? err.message : String(err));

export function useAssistantProposals(reloadKey: unknown) {
  const [proposals, setProposals] = useState<AssistantProposal[]>([]);
  const [deciding, setDeciding] = useState<ReadonlySet<string>>(new Set());

  const refresh = useCallback(async () => {
    try {
      const list = await invoke('list_assistant_proposals');
      setProposals(Array.isArray(list) ? list : []);
    } catch {
      setProposals([]);
    }
  }, []);
  useEffect(() => {
    void refresh();
  }, [reloadKey, refresh]);

  const decide = useCallback(
    async (p: AssistantProposal, approve: boolean): Promise<string> => {
      setDeciding((s) => new Set(s).add(p.id));
      try {
        const result = await invoke(approve ? 'approve_task' : 'dismiss_task', { taskId: p.id });
        return approve ? proposalDone(result) : proposalDismissed(p.description);
      } catch (err) {
        return proposalFailed(causeOf(err));
      } finally {
        setDeciding((s) => {
          const next = new Set(s);
          next.delete(p.id);
          return next;
        });
        await refresh();
      }
    },
    [refresh],
  );

  return { proposals, deciding, refresh, decide };
}
