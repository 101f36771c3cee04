// Every window loads the same page; the `view` query parameter picks the root it draws.

export type WindowView = 'floating' | 'hud-bar' | 'hud-ctx' | 'hud-cards';
export type Route = 'app' | WindowView;

const kWindowViews = new Set<string>(['floating', 'hud-bar', 'hud-ctx', 'hud-cards']);

export function readView(search: string): string | null {
  return new URLSearchParams(search).get('view');
}

// Any value that names no window root draws the main application.
export function routeFor(view: string | null): Route {
  return view !== null && kWindowViews.has(view) ? (view as WindowView) : 'app';
}

// The secondary windows are transparent around their rounded panels; any `view` at all clears
// the page background.
export function wantsTransparentBackground(view: string | null): boolean {
  return view !== null;
}
