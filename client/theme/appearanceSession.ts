// The signed-in side of appearance: theme sync with the account, the appearance source switch, and the
// themed server's look while it is shown.

import { useEffect, useRef, useSyncExternalStore } from 'react';
import { loadBackend } from '../backend/loadBackend';
import { showAlert } from '../runtime/dialogs';
import type { CurrentUser } from '../runtime/shellUser';
import { useAppTheme } from './AppThemeProvider';
import {
  GET_SERVER_APPEARANCE_FN,
  SET_SERVER_APPEARANCE_FN,
  isMissingAppearanceFunction,
  readUseServerTheme,
  serverLookFor,
  writeUseServerTheme,
  type ServerLookSource,
  type ShownPlace,
} from './serverAppearance';
import { pageLookStore } from './themeStore';
import { createThemeSync, type ThemeSyncDeps } from './themeSync';

export function useThemePreferenceActions(): Pick<ThemeSyncDeps, 'loadThemePreferences' | 'saveThemePreferences'> {
  return THEME_PREFERENCE_ACTIONS;
}

const THEME_PREFERENCE_ACTIONS: Pick<ThemeSyncDeps, 'loadThemePreferences' | 'saveThemePreferences'> = {
  async loadThemePreferences() {
    const client = await loadBackend();
    const { data, error } = await client.rpc('get_my_user_settings');
    if (error) throw error;
    const row = Array.isArray(data) ? data[0] : data;
    return row && typeof row === 'object' ? (row as { app_theme?: string | null }) : null;
  },
  async saveThemePreferences({ authId, themeId }) {
    const client = await loadBackend();
    const saved = await client.rpc('upsert_my_user_settings', { p_app_theme: themeId });
    if (saved.error) throw saved.error;
    const { error } = await client.from('users').update({ app_theme: themeId }).eq('auth_id', authId);
    if (error) throw error;
  },
};

export function useThemePreferenceSync(
  currentUser: CurrentUser | null,
  setCurrentUser: (update: (user: CurrentUser | null) => CurrentUser | null) => void,
  themeId: string,
  hydrateThemePreferences: (id: string | null) => void,
  loadThemePreferences: ThemeSyncDeps['loadThemePreferences'],
  saveThemePreferences: ThemeSyncDeps['saveThemePreferences'],
): void {
  const deps = useRef<ThemeSyncDeps>(null as unknown as ThemeSyncDeps);
  deps.current = {
    loadThemePreferences,
    saveThemePreferences,
    hydrateThemePreferences,
    setUserTheme: (userId, app_theme) => setCurrentUser((user) => (user && user.id === userId ? { ...user, app_theme } : user)),
  };
  const sync = useRef<ReturnType<typeof createThemeSync> | null>(null);
  sync.current ??= createThemeSync({
    loadThemePreferences: () => deps.current.loadThemePreferences(),
    saveThemePreferences: (args) => deps.current.saveThemePreferences(args),
    hydrateThemePreferences: (id) => deps.current.hydrateThemePreferences(id),
    setUserTheme: (userId, id) => deps.current.setUserTheme(userId, id),
  });
  const userId = currentUser?.id ?? null;
  const storedTheme = typeof currentUser?.app_theme === 'string' ? currentUser.app_theme : null;
  useEffect(() => {
    sync.current!.update({ userId, storedTheme, localTheme: themeId });
  }, [userId, storedTheme, themeId]);
}

// ---- The appearance source switch, shared by the settings and the shell ----

let useServerTheme = readUseServerTheme();
let loadedFor: string | null = null;
const switchListeners = new Set<() => void>();
const setSwitch = (on: boolean) => {
  if (on === useServerTheme) return;
  useServerTheme = on;
  for (const listener of switchListeners) listener();
};
const subscribeSwitch = (listener: () => void) => {
  switchListeners.add(listener);
  return () => switchListeners.delete(listener);
};

/** Once per signed-in user: the Backend's value wins when it has one; a missing function keeps the device's. */
export async function loadServerAppearancePreference(userId: string): Promise<void> {
  if (loadedFor === userId) return;
  loadedFor = userId;
  setSwitch(readUseServerTheme());
  try {
    const client = await loadBackend();
    const { data, error } = await client.rpc(GET_SERVER_APPEARANCE_FN);
    if (error) {
      if (!isMissingAppearanceFunction(error, GET_SERVER_APPEARANCE_FN)) console.warn('Could not load server appearance preference', error);
      return;
    }
    const row = Array.isArray(data) ? data[0] : data;
    const value = row && typeof row === 'object' ? (row as { use_server_theme?: unknown }).use_server_theme : undefined;
    if (loadedFor === userId && typeof value === 'boolean') {
      writeUseServerTheme(value);
      setSwitch(value);
    }
  } catch (error) {
    if (!isMissingAppearanceFunction(error, GET_SERVER_APPEARANCE_FN)) console.warn('Could not load server appearance preference', error);
  }
}

/** Stores the choice at once; an ordinary Backend error puts the previous value back and is alerted. */
export async function changeServerAppearancePreference(on: boolean): Promise<void> {
  const before = useServerTheme;
  writeUseServerTheme(on);
  setSwitch(on);
  let error: unknown = null;
  try {
    const client = await loadBackend();
    error = (await client.rpc(SET_SERVER_APPEARANCE_FN, { p_use_server_theme: on })).error;
  } catch (thrown) {
    error = thrown;
  }
  if (error && !isMissingAppearanceFunction(error, SET_SERVER_APPEARANCE_FN)) {
    writeUseServerTheme(before);
    setSwitch(before);
    showAlert('Error', (error as { message?: string }).message || String(error));
  }
}

export function useServerAppearanceSwitch(): boolean {
  return useSyncExternalStore(subscribeSwitch, () => useServerTheme, () => useServerTheme);
}

/** Runs the signed-in appearance work: theme sync and the first load of the source switch. */
export function useAppearanceSession(currentUser: CurrentUser | null, setCurrentUser: (update: (user: CurrentUser | null) => CurrentUser | null) => void): void {
  const { themeId, hydrateThemePreferences } = useAppTheme();
  const { loadThemePreferences, saveThemePreferences } = useThemePreferenceActions();
  useThemePreferenceSync(currentUser, setCurrentUser, themeId, hydrateThemePreferences, loadThemePreferences, saveThemePreferences);
  const userId = currentUser?.id ?? null;
  useEffect(() => {
    if (userId) void loadServerAppearancePreference(userId);
    else loadedFor = null;
  }, [userId]);
}

/** While a themed server is shown, its look replaces the user's on the page; restored when it is not. */
export function useServerLookOverride(place: ShownPlace, servers: readonly ServerLookSource[], showingServers: boolean): void {
  const on = useServerAppearanceSwitch();
  const look = serverLookFor(place, servers, on, showingServers);
  const key = look ? JSON.stringify(look) : '';
  useEffect(() => {
    pageLookStore.set(key ? (JSON.parse(key) as ReturnType<typeof serverLookFor>) : null);
  }, [key]);
  useEffect(() => () => pageLookStore.set(null), []);
}
