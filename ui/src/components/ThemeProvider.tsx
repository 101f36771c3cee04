// The chosen theme mode for the whole page. The look was already applied before the first
// render; the provider re-applies it when the mode changes and, while the mode is "system",
// when the system's dark-scheme preference changes.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import type { ResolvedMode } from '../theme/atmospheres';
import { applyTheme, readThemeMode, resolveMode, storeThemeMode, type ThemeMode } from '../theme/theme';

export interface ThemeContextValue {
  theme: ThemeMode;
  resolvedTheme: ResolvedMode;
  setTheme: (mode: ThemeMode) => void;
}

const ThemeContext = createContext<ThemeContextValue>({ theme: 'system', resolvedTheme: 'dark', setTheme: () => {} });

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setThemeState] = useState<ThemeMode>(readThemeMode);
  const [resolvedTheme, setResolved] = useState<ResolvedMode>(() => resolveMode(theme));

  useEffect(() => {
    setResolved(applyTheme(theme));
    if (theme !== 'system' || typeof window.matchMedia !== 'function') return;
    const mql = window.matchMedia('(prefers-color-scheme: dark)');
    const onChange = () => setResolved(applyTheme('system'));
    mql.addEventListener('change', onChange);
    return () => mql.removeEventListener('change', onChange);
  }, [theme]);

  const setTheme = useCallback((mode: ThemeMode) => {
    storeThemeMode(mode);
    setThemeState(mode);
  }, []);

  const value = useMemo(() => ({ theme, resolvedTheme, setTheme }), [theme, resolvedTheme, setTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  return useContext(ThemeContext);
}
