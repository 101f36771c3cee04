// What a command the user started answered when it failed, kept beside the control they used
// until their next try: the core's own reason, never only a console line.
//   const failure = useActionFailure();
//   <button onClick={() => void failure.attempt('Notes generation failed:', () => invoke(...))}>
//   <FailureNote text={failure.text} />
import { useCallback, useMemo, useState } from 'react';

export function failureText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export interface ActionFailure {
  text: string | null;
  // Runs `call`; a failure is logged under `logLine` and shown. Resolves whether it succeeded.
  attempt(logLine: string, call: () => Promise<unknown>): Promise<boolean>;
  show(err: unknown): void;
  clear(): void;
}

export function useActionFailure(): ActionFailure {
  const [text, setText] = useState<string | null>(null);
  const show = useCallback((err: unknown) => setText(failureText(err)), []);
  const clear = useCallback(() => setText(null), []);
  const attempt = useCallback(async (logLine: string, call: () => Promise<unknown>): Promise<boolean> => {
    setText(null);
    try {
      await call();
      return true;
    } catch (err) {
      console.error(logLine, err);
      setText(failureText(err));
      return false;
    }
  }, []);
  return useMemo(() => ({ text, attempt, show, clear }), [text, attempt, show, clear]);
}
