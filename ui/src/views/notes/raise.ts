// A failure of an action the user started, shown by the page's error toast.
export function raise(err: unknown): void {
  const error = err instanceof Error ? err : new Error(String(err));
  window.dispatchEvent(new ErrorEvent('error', { error, message: error.message }));
}

export function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
