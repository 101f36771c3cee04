// The main window's root. It holds the first screen until the application frame moves in: the
// brand and what Qel is doing, on the page's own colours.
import { useEffect } from 'react';
import { PresenceFigure } from '../../components/PresenceFigure';
import { installZoomKeys } from '../../theme/zoom';

export function AppRoot() {
  useEffect(() => installZoomKeys(), []);
  return (
    <main className="grid min-h-screen place-items-center bg-[var(--bg-base)] text-[var(--text-primary)]">
      <div className="flex flex-col items-center gap-4">
        <PresenceFigure state="idle" size="large" decorative={false} />
        <h1 className="t-h1">Qel</h1>
      </div>
    </main>
  );
}
