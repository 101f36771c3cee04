// Root of the heads-up answer cards window: a rounded panel on the transparent window. It takes no inputs; what
// it shows, it fetches itself.
export function HudAnswerCards() {
  return <div className="glass-panel m-2 h-[calc(100vh-16px)] rounded-[var(--radius-xl)]" data-window-root="HudAnswerCards" />;
}
