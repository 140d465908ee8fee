// Publishes the theme store to the page: style variables, stored preferences and the host window theme.

import { createContext, useContext, useEffect, useMemo, useSyncExternalStore, type ReactNode } from 'react';
import { isDesktopHostRuntime } from '../runtime/host';
import { setDesktopWindowTheme } from '../runtime/hostBridge';
import { applyThemeCssVariables } from './cssVariables';
import { getDesktopWindowThemeValue, getThemeStore, pageLookStore, writeThemeState, type ThemeState, type ThemeStore } from './themeStore';

const ThemeStoreContext = createContext<ThemeStore | null>(null);

/** Stores the choice and, inside the desktop host, sends the mapped window theme. */
export async function persistAndSyncTheme(state: ThemeState, sendToHost = setDesktopWindowTheme): Promise<void> {
  writeThemeState(state);
  if (!isDesktopHostRuntime()) return;
  try {
    await sendToHost(getDesktopWindowThemeValue(state.themeId, state.appearancePreferences));
  } catch (error) {
    console.warn('Failed to sync desktop window theme', error);
  }
}

export function AppThemeProvider({ children, store = getThemeStore() }: { children?: ReactNode; store?: ThemeStore }) {
  const state = useSyncExternalStore(store.subscribe, store.getState, store.getState);
  const { themeId, appearancePreferences, customAppearancePreferences } = state;
  // A themed server's look replaces the user's on the page only.
  const pageLook = useSyncExternalStore(pageLookStore.subscribe, pageLookStore.get, pageLookStore.get);
  const shownTheme = pageLook?.themeId ?? themeId;
  const shownAppearance = pageLook?.appearance ?? appearancePreferences;

  useEffect(() => {
    applyThemeCssVariables(shownTheme, shownAppearance);
    if (isDesktopHostRuntime()) return;
    const onResize = () => applyThemeCssVariables(shownTheme, shownAppearance);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, [shownTheme, shownAppearance]);

  useEffect(() => {
    void persistAndSyncTheme({ themeId, appearancePreferences, customAppearancePreferences });
  }, [themeId, appearancePreferences, customAppearancePreferences]);

  return <ThemeStoreContext.Provider value={store}>{children}</ThemeStoreContext.Provider>;
}

export function useAppTheme() {
  const store = useContext(ThemeStoreContext) ?? getThemeStore();
  const state = useSyncExternalStore(store.subscribe, store.getState, store.getState);
  return useMemo(
    () => ({
      themeId: state.themeId,
      appearancePreferences: state.appearancePreferences,
      customAppearancePreferences: state.customAppearancePreferences,
      setThemePreview: store.setThemePreview,
      setAppearancePreferences: store.setAppearancePreferences,
      updateCustomAppearancePreferences: store.updateCustomAppearancePreferences,
      hydrateThemePreferences: store.hydrateThemePreferences,
    }),
    [state, store],
  );
}
