// The appearance source switch (personal look or a themed server's published look) and which look the page shows.

import { toBackendError, FUNCTION_MISSING_CODE } from '../backend/errors';
import { readPreference, writePreference } from '../runtime/preferenceStorage';
import { SERVER_THEME_CHOICE_STORAGE_KEY } from '../runtime/storageKeys';
import { normalizeAppThemeId, type AppThemeId, type AppearancePreferences } from './catalog';
import { normalizeServerAppearancePreferences } from './palette';

export const GET_SERVER_APPEARANCE_FN = 'get_my_server_appearance_preference';
export const SET_SERVER_APPEARANCE_FN = 'set_my_server_appearance_preference';

/** The switch is on unless the device stored "personal". */
export function readUseServerTheme(): boolean {
  return readPreference(SERVER_THEME_CHOICE_STORAGE_KEY) !== 'personal';
}

export function writeUseServerTheme(on: boolean): void {
  writePreference(SERVER_THEME_CHOICE_STORAGE_KEY, on ? 'server' : 'personal');
}

/** Errors that mean the Backend has no such function: the switch then works on this device alone. */
export function isMissingAppearanceFunction(error: unknown, fn: string): boolean {
  if (!error) return false;
  const { message, code } = toBackendError(error, '');
  return code === FUNCTION_MISSING_CODE || message.includes('schema cache') || message.includes(fn);
}

export interface ServerLookSource {
  id: string | number;
  theme_enabled?: unknown;
  theme_id?: unknown;
  appearance_preferences?: unknown;
}

export interface ShownPlace {
  mainContentView: string;
  selectedServerId: string | number | null;
}

const SETTINGS_VIEWS = new Set(['settings', 'server-settings']);

/**
 * The look that replaces the user's on the page: the selected server's, while the switch is on, that server has a
 * theme, no settings view is open and the servers mode (on a mobile layout the servers panel) is shown.
 */
export function serverLookFor(
  place: ShownPlace,
  servers: readonly ServerLookSource[],
  useServerTheme: boolean,
  /** The servers mode is shown (on a mobile layout: the servers panel). */
  showingServers: boolean,
): { themeId: AppThemeId; appearance: AppearancePreferences } | null {
  if (!useServerTheme || !showingServers || place.selectedServerId == null || SETTINGS_VIEWS.has(place.mainContentView)) return null;
  const server = servers.find((s) => String(s.id) === String(place.selectedServerId));
  if (!server || server.theme_enabled !== true) return null;
  return { themeId: normalizeAppThemeId(server.theme_id), appearance: normalizeServerAppearancePreferences(server.appearance_preferences) };
}
