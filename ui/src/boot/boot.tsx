// From the parsed document to the first render: pick the root, render it, then tell the core's
// start-up guard (which watches `__QEL_REACT_BOOTED__`) that the page is up.
import { StrictMode, type ComponentType } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { ThemeProvider } from '../components/ThemeProvider';
import { AppRoot } from '../views/app/AppRoot';
import { showCrashScreen } from './errorPresenter';
import { ClosableWindow, MainWindowGuard } from './WindowClosed';
import { routeFor, type WindowView } from './routing';

// Each window root's code is loaded only by the window that shows it.
export const WINDOW_ROOTS: Record<WindowView, () => Promise<ComponentType>> = {
  floating: () => import('../views/floating/FloatingTranscript').then((m) => m.FloatingTranscript),
  'hud-bar': () => import('../views/hud/HudControlBar').then((m) => m.HudControlBar),
  'hud-ctx': () => import('../views/hud/HudContextStrip').then((m) => m.HudContextStrip),
  'hud-cards': () => import('../views/hud/HudAnswerCards').then((m) => m.HudAnswerCards),
};

// The React root it made, or null when the crash screen shows instead; the page never unmounts
// it, tests do.
export async function boot(view: string | null, roots = WINDOW_ROOTS): Promise<Root | null> {
  try {
    const container = document.getElementById('root');
    if (!container) throw new Error('The page has no root element');
    const route = routeFor(view);
    let tree;
    if (route === 'app') {
      tree = (
        <StrictMode>
          <ThemeProvider>
            <MainWindowGuard>
              <AppRoot />
            </MainWindowGuard>
          </ThemeProvider>
        </StrictMode>
      );
    } else {
      const Root = await roots[route]();
      tree = (
        <ClosableWindow>
          <Root />
        </ClosableWindow>
      );
    }
    // A render failure unmounts the whole tree, leaving an empty window: show what went wrong
    // instead, whether or not the page had booted.
    const root = createRoot(container, { onUncaughtError: (err) => showCrashScreen(err) });
    root.render(tree);
    window.__QEL_REACT_BOOTED__ = true;
    return root;
  } catch (err) {
    showCrashScreen(err);
    return null;
  }
}
