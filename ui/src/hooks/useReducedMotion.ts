import { useState } from 'react';
import { readReducedMotion } from '../theme/theme';
import { useMediaQuery } from './useMediaQuery';
import { useWindowEvent } from './useWindowEvent';

// Reduced motion for presence: the app's own flag or the system's preference.
export function useReducedMotion(): boolean {
  const system = useMediaQuery('(prefers-reduced-motion: reduce)');
  const [flag, setFlag] = useState(readReducedMotion);
  useWindowEvent('storage', () => setFlag(readReducedMotion()));
  return flag || system;
}
