// The current theme choice: theme id, appearance record and the user's custom record, with its operations.

import { readPreference, writePreference } from '../runtime/preferenceStorage';
import { APPEARANCE_STORAGE_KEY, CUSTOM_APPEARANCE_STORAGE_KEY, THEME_STORAGE_KEY } from '../runtime/storageKeys';
import { THEME_PRESETS, normalizeAppThemeId, type AppThemeId, type AppearancePreferences } from './catalog';
import { normalizeAppearancePreferences } from './palette';

export interface ThemeState {
  themeId: AppThemeId;
  appearancePreferences: AppearancePreferences;
  customAppearancePreferences: AppearancePreferences;
}

export type AppearanceUpdate = Partial<AppearancePreferences> | ((current: AppearancePreferences) => Partial<AppearancePreferences>);

function readJson(key: string): unknown {
  const text = readPreference(key);
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function readStoredThemeState(): ThemeState {
  return {
    themeId: normalizeAppThemeId(readPreference(THEME_STORAGE_KEY)),
    appearancePreferences: normalizeAppearancePreferences(readJson(APPEARANCE_STORAGE_KEY)),
    customAppearancePreferences: normalizeAppearancePreferences(readJson(CUSTOM_APPEARANCE_STORAGE_KEY)),
  };
}

export function writeThemeState(state: ThemeState): void {
  writePreference(THEME_STORAGE_KEY, state.themeId);
  writePreference(APPEARANCE_STORAGE_KEY, JSON.stringify(state.appearancePreferences));
  writePreference(CUSTOM_APPEARANCE_STORAGE_KEY, JSON.stringify(state.customAppearancePreferences));
}

/** The window theme the desktop host is asked for. */
export function getDesktopWindowThemeValue(themeId: AppThemeId, appearance: AppearancePreferences): string {
  if (themeId === 'native_frosted' || appearance.backgroundId === 'frosted') return 'native_frosted';
  if (themeId === 'custom') return 'default';
  return themeId;
}

function merge(current: AppearancePreferences, update: AppearanceUpdate): AppearancePreferences {
  const partial = typeof update === 'function' ? update(current) : update;
  return normalizeAppearancePreferences({ ...current, ...partial });
}

const PRESET_ON_HYDRATE: ReadonlySet<AppThemeId> = new Set(['dark', 'light', 'synthwave', 'hakerman']);

export function createThemeStore(initial: ThemeState) {
  let state = initial;
  const listeners = new Set<() => void>();
  const set = (next: ThemeState) => {
    if (next === state) return;
    state = next;
    for (const listener of listeners) listener();
  };

  return {
    getState: () => state,
    subscribe(listener: () => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    setThemePreview(id: string): void {
      const themeId = normalizeAppThemeId(id);
      set({
        ...state,
        themeId,
        appearancePreferences: themeId === 'custom' ? state.customAppearancePreferences : state.appearancePreferences,
      });
    },
    setAppearancePreferences(update: AppearanceUpdate): void {
      set({ ...state, appearancePreferences: merge(state.appearancePreferences, update) });
    },
    updateCustomAppearancePreferences(update: AppearanceUpdate): void {
      const next = merge(state.appearancePreferences, update);
      set({ themeId: 'custom', appearancePreferences: next, customAppearancePreferences: next });
    },
    hydrateThemePreferences(id: string | null | undefined): void {
      if (!id) return;
      const themeId = normalizeAppThemeId(id);
      const appearancePreferences = PRESET_ON_HYDRATE.has(themeId)
        ? normalizeAppearancePreferences(THEME_PRESETS[themeId as keyof typeof THEME_PRESETS])
        : state.appearancePreferences;
      set({ ...state, themeId, appearancePreferences });
    },
  };
}

export type ThemeStore = ReturnType<typeof createThemeStore>;

let sharedStore: ThemeStore | null = null;

/** The page's one theme store, created from the stored preferences on first use. */
export function getThemeStore(): ThemeStore {
  sharedStore ??= createThemeStore(readStoredThemeState());
  return sharedStore;
}

/** A look shown on the page in place of the user's (a themed server); the host's backdrop keeps the user's. */
export interface PageLook {
  themeId: AppThemeId;
  appearance: AppearancePreferences;
}

let pageLook: PageLook | null = null;
const pageLookListeners = new Set<() => void>();

export const pageLookStore = {
  get: (): PageLook | null => pageLook,
  set(next: PageLook | null): void {
    if (next === pageLook) return;
    if (next && pageLook && next.themeId === pageLook.themeId && JSON.stringify(next.appearance) === JSON.stringify(pageLook.appearance)) return;
    pageLook = next;
    for (const listener of pageLookListeners) listener();
  },
  subscribe(listener: () => void): () => void {
    pageLookListeners.add(listener);
    return () => pageLookListeners.delete(listener);
  },
};
