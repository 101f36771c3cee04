// Views the root app draws that are not built yet. Each takes the inputs the root gives the
// real view, so the root is complete and a view drops in by replacing its entry here.
import type { ChatContext } from './rootRules';

export function ChatSidePanel({ context, visible }: { context: ChatContext; visible: boolean; onToggle: () => void }) {
  if (!visible) return null;
  return (
    <aside aria-label="Chat" className="w-[320px] shrink-0 border-l border-[var(--border-default)] p-4">
      <p className="t-caption">{context.label}</p>
    </aside>
  );
}
