import { useEffect, useRef } from 'react';

// One window listener per event name serves every component that asks for it, in the order
// they subscribed: a feed's thousand figures each added three of their own.
const handlers = new Map<string, { listener: (e: Event) => void; subscribed: Set<{ current: (e: Event) => void }> }>();

function subscribe(name: string, handler: { current: (e: Event) => void }): () => void {
  let entry = handlers.get(name);
  if (!entry) {
    const subscribed = new Set<{ current: (e: Event) => void }>();
    const listener = (e: Event) => {
      for (const h of [...subscribed]) if (subscribed.has(h)) h.current(e);
    };
    entry = { listener, subscribed };
    handlers.set(name, entry);
    window.addEventListener(name, listener);
  }
  entry.subscribed.add(handler);
  const mine = entry;
  return () => {
    mine.subscribed.delete(handler);
    if (mine.subscribed.size === 0 && handlers.get(name) === mine) {
      handlers.delete(name);
      window.removeEventListener(name, mine.listener);
    }
  };
}

// Subscribes to a window event for the life of the component, always calling the latest handler.
export function useWindowEvent<K extends string>(name: K, handler: (e: Event) => void): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => subscribe(name, ref), [name]);
}
