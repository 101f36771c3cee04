// Views the root app draws that are not built yet. Each takes the inputs the root gives the
// real view, so the root is complete and a view drops in by replacing its entry here.
import type { ReactNode } from 'react';

function Placeholder({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <section aria-label={title} className="flex h-full flex-col gap-4 p-8">
      <h1 className="t-h2">{title}</h1>
      {children}
    </section>
  );
}

export function ActivityFeed() {
  return <Placeholder title="Activity" />;
}

export function PrepEditor(_: { prepId: string; onStartRecording: (prepId: string) => void; onBack: () => void }) {
  return <Placeholder title="Meeting prep" />;
}
