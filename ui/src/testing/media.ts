// A controllable `matchMedia` for jsdom, which has none: set which queries match and fire
// change events as the system would.
type Listener = () => void;

export function installMedia(initial: Record<string, boolean> = {}) {
  const state = new Map(Object.entries(initial));
  const listeners = new Map<string, Set<Listener>>();
  window.matchMedia = ((query: string) => ({
    get matches() {
      return state.get(query) ?? false;
    },
    media: query,
    addEventListener: (_: string, l: Listener) => {
      if (!listeners.has(query)) listeners.set(query, new Set());
      listeners.get(query)!.add(l);
    },
    removeEventListener: (_: string, l: Listener) => listeners.get(query)?.delete(l),
  })) as unknown as typeof window.matchMedia;
  return {
    set(query: string, matches: boolean) {
      state.set(query, matches);
      for (const l of [...(listeners.get(query) ?? [])]) l();
    },
  };
}

export const DARK = '(prefers-color-scheme: dark)';
export const REDUCED = '(prefers-reduced-motion: reduce)';

// Resets the document root and storage between tests.
export function resetPage(): void {
  const root = document.documentElement;
  root.removeAttribute('style');
  root.removeAttribute('class');
  for (const a of ['data-app-theme', 'data-atmosphere', 'data-theme-mode']) root.removeAttribute(a);
  window.localStorage.clear();
}
