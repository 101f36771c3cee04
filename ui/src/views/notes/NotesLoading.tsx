// What the notes view shows until its notebook (and, the first time, its code) has arrived.
import { PresenceFigure } from '../../components/PresenceFigure';

export function NotesLoading() {
  return (
    <section aria-label="Notes" className="flex h-full flex-col items-center justify-center gap-3">
      <PresenceFigure state="thinking" size="large" forceVisible />
      <p className="t-caption">Loading Notes...</p>
    </section>
  );
}
