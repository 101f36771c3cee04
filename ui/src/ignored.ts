// A failure a view goes on past because the next load shows the core's state anyway: one debug
// line that names the action, so it is not lost without a word.
export function ignored(action: string): (err: unknown) => void {
  return (err) => console.debug(`${action} failed (ignored):`, err);
}
