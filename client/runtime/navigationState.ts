// The shell's last place, one record per account, kept in both stores.

import { readPreference, writePreference } from './preferenceStorage';
import { deleteSecureValue, getSecureValue, setSecureValue } from './secureStorage';
import {
  ACCOUNT_NAVIGATION_STATE_STORAGE_PREFIX,
  FORCE_FRIENDS_HOME_ON_NEXT_SHELL_KEY,
  NAVIGATION_STATE_STORAGE_KEY,
  RESTORE_ACCOUNT_NAV_ONCE_KEY,
} from './storageKeys';

export type ShellMode = 'dm' | 'servers' | 'feed';
export type EntityId = string | number;

export interface NavigationState {
  mode: ShellMode;
  mobileView: string;
  mainContentView: string;
  selectedServerId: EntityId | null;
  selectedChannelId: EntityId | null;
  selectedDmUserId: string | null;
  serverFeedView: boolean;
  feedSort: string;
  lastServerLocations: Record<string, unknown>;
  /** The settings screen's tab and, in its compact layout, the opened detail tab. */
  settingsTab: string;
  settingsDetailTab: string | null;
}

export function getDefaultNavigationState(): NavigationState {
  return {
    mode: 'dm',
    mobileView: 'list',
    mainContentView: 'friends',
    selectedServerId: null,
    selectedChannelId: null,
    selectedDmUserId: null,
    serverFeedView: false,
    feedSort: 'hot',
    lastServerLocations: {},
    settingsTab: 'account',
    settingsDetailTab: null,
  };
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function parsePersistedNavigationState(text: string | null | undefined): NavigationState {
  const defaults = getDefaultNavigationState();
  if (!text) return defaults;
  try {
    const parsed: unknown = JSON.parse(text);
    const record = { ...defaults, ...(isPlainObject(parsed) ? parsed : {}) } as NavigationState;
    const locations = isPlainObject(parsed) ? parsed.lastServerLocations : undefined;
    record.lastServerLocations = isPlainObject(locations) ? locations : {};
    return record;
  } catch {
    return defaults;
  }
}

/** What may be restored after a restart. */
export function getRestorableNavigationState(state: NavigationState): NavigationState {
  if (state.mode === 'feed') {
    return {
      ...state,
      mainContentView: 'default',
      selectedServerId: null,
      selectedChannelId: null,
      selectedDmUserId: null,
      serverFeedView: false,
    };
  }
  if (state.mode === 'servers') {
    return { ...state, mainContentView: 'default', selectedDmUserId: null };
  }
  return {
    ...state,
    selectedServerId: null,
    selectedChannelId: null,
    serverFeedView: false,
    mainContentView: state.selectedDmUserId ? 'default' : 'friends',
  };
}

export function getAccountNavigationStateStorageKey(userId: string): string {
  return `${ACCOUNT_NAVIGATION_STATE_STORAGE_PREFIX}${userId}`;
}

/** The two stores the navigation state lives in (injectable for tests). */
export interface NavigationStores {
  readPreference(key: string): string | null;
  writePreference(key: string, value: string): void;
  getSecureValue(key: string): Promise<string | null>;
  setSecureValue(key: string, value: string): Promise<void>;
  deleteSecureValue(key: string): Promise<void>;
}

const defaultStores: NavigationStores = { readPreference, writePreference, getSecureValue, setSecureValue, deleteSecureValue };

async function readBoth(stores: NavigationStores, key: string): Promise<string | null> {
  const preferred = stores.readPreference(key);
  if (preferred != null) return preferred;
  try {
    return await stores.getSecureValue(key);
  } catch {
    return null;
  }
}

async function flagCounts(stores: NavigationStores, key: string, userId: string): Promise<boolean> {
  if (stores.readPreference(key) === userId) return true;
  try {
    return (await stores.getSecureValue(key)) === userId;
  } catch {
    return false;
  }
}

async function clearFlag(stores: NavigationStores, key: string): Promise<void> {
  stores.writePreference(key, '');
  try {
    await stores.deleteSecureValue(key);
  } catch {
    // the preference copy already reads as consumed
  }
}

/** The navigation state the shell starts from for this user. */
export async function loadNavigationState(userId: string, stores: NavigationStores = defaultStores): Promise<NavigationState> {
  if (await flagCounts(stores, FORCE_FRIENDS_HOME_ON_NEXT_SHELL_KEY, userId)) {
    await clearFlag(stores, FORCE_FRIENDS_HOME_ON_NEXT_SHELL_KEY);
    return getDefaultNavigationState();
  }
  const stored = await readBoth(stores, getAccountNavigationStateStorageKey(userId));
  if (await flagCounts(stores, RESTORE_ACCOUNT_NAV_ONCE_KEY, userId)) {
    await clearFlag(stores, RESTORE_ACCOUNT_NAV_ONCE_KEY);
  }
  return stored != null ? getRestorableNavigationState(parsePersistedNavigationState(stored)) : getDefaultNavigationState();
}

/** Writes the restorable form of the state to both stores; a failing secure write is ignored. */
export async function saveNavigationState(
  userId: string | null | undefined,
  state: NavigationState,
  stores: NavigationStores = defaultStores,
): Promise<void> {
  const key = userId ? getAccountNavigationStateStorageKey(userId) : NAVIGATION_STATE_STORAGE_KEY;
  const text = JSON.stringify(getRestorableNavigationState(state));
  stores.writePreference(key, text);
  try {
    await stores.setSecureValue(key, text);
  } catch {
    // the preference copy holds the value
  }
}
