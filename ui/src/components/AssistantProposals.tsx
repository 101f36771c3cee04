// The assistant's changes that wait for the user, beside a chat: each with Approve and Dismiss.
import type { AssistantProposal } from '../ipc-types';
import { proposalCount } from '../hooks/useAssistantProposals';
import { PresenceFigure } from './PresenceFigure';

export interface AssistantProposalsProps {
  proposals: AssistantProposal[];
  deciding: ReadonlySet<string>;
  onDecide: (proposal: AssistantProposal, approve: boolean) => void;
}

export function AssistantProposals({ proposals, deciding, onDecide }: AssistantProposalsProps) {
  if (proposals.length === 0) return null;
  return (
    <section aria-label="Waiting for your approval" className="rounded-md border border-[var(--border-default)] p-2 text-sm">
      <div className="flex items-center gap-2">
        <PresenceFigure state="needsSteering" size="micro" />
        <p className="font-semibold">{proposalCount(proposals.length)}</p>
      </div>
      {proposals.map((p) => {
        const off = deciding.has(p.id);
        return (
          <div key={p.id} data-task-id={p.id} className="mt-2 border-t border-[var(--border-default)] pt-2">
            {/* Line breaks and runs of spaces drawn as they are: the request is shown as it is sent. */}
            <p className="whitespace-pre-wrap break-words">{p.description}</p>
            <div className="mt-1 flex gap-1.5">
              <button type="button" disabled={off} className="rounded-md bg-[var(--accent)] px-3 py-0.5 text-xs text-white disabled:opacity-50" onClick={() => onDecide(p, true)}>
                Approve
              </button>
              <button type="button" disabled={off} className="rounded-md border border-[var(--border-default)] px-3 py-0.5 text-xs text-[var(--text-secondary)] disabled:opacity-50" onClick={() => onDecide(p, false)}>
                Dismiss
              </button>
            </div>
          </div>
        );
      })}
    </section>
  );
}
