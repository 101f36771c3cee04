import { useEffect, useRef } from 'react';

// Subscribes to a window event for the life of the component, always calling the latest handler.
export function useWindowEvent<K extends string>(name: K, handler: (e: Event) => void): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    const listener = (e: Event) => ref.current(e);
    window.addEventListener(name, listener);
    return () => window.removeEventListener(name, listener);
  }, [name]);
}
