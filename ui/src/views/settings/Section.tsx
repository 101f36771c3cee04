import type { ReactNode } from 'react';

// A settings section: a small upper-case title over a glass card.
export function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col gap-2">
      <h2 className="t-caption">{title}</h2>
      <div className="glass-card flex flex-col gap-3 p-4">{children}</div>
    </section>
  );
}
