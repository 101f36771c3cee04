// Typed text that settles: the value `ms` after the last change, trimmed. Each change restarts
// the wait; unmounting drops a pending one.
import { useEffect, useState } from 'react';

export function useSettledText(text: string, ms: number): string {
  const [settled, setSettled] = useState(text.trim());
  useEffect(() => {
    const timer = window.setTimeout(() => setSettled(text.trim()), ms);
    return () => window.clearTimeout(timer);
  }, [text, ms]);
  return settled;
}
