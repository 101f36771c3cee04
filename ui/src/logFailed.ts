// For a command whose failure the page goes on past (a best-effort write, a view with no failure
// state): the failure reaches the console with the command's name instead of vanishing. A warning,
// not an error: the page has handled it, and a refusal is often an expected answer ("no account").
//   invoke('dismiss_card', { cardId }).catch(logFailed('dismiss_card'));
//   const prep = await invoke('get_meeting_prep', { id }).catch(logFailed('get_meeting_prep', null));
export function logFailed(command: string): (error: unknown) => undefined;
export function logFailed<T>(command: string, fallback: T): (error: unknown) => T;
export function logFailed<T>(command: string, fallback?: T): (error: unknown) => T | undefined {
  return (error: unknown) => {
    console.warn(`[${command}] failed:`, error);
    return fallback;
  };
}
