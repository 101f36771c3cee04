// Root of the heads-up control bar window: a rounded panel on the transparent window. It takes no inputs; what
// it shows, it fetches itself.
export function HudControlBar() {
  return <div className="glass-panel m-2 h-[calc(100vh-16px)] rounded-[var(--radius-xl)]" data-window-root="HudControlBar" />;
}
