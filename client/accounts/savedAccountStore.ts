// Saved accounts of this device and their Backend sessions. Sessions are credentials: they live
// only in the secure store and are never logged.

import {
  ACCOUNT_SWITCH_ADDING_ACCOUNT_KEY,
  ACCOUNT_SWITCH_SUPPRESS_REDIRECT_KEY,
  FORCE_FRIENDS_HOME_ON_NEXT_SHELL_KEY,
  SAVED_ACCOUNT_SESSIONS_STORAGE_KEY as SAVED_ACCOUNT_SESSIONS_KEY,
  SAVED_ACCOUNTS_STORAGE_KEY as SAVED_ACCOUNTS_KEY,
} from '../runtime/storageKeys';

export interface SecureValueStore {
  getSecureValue(key: string): Promise<string | null>;
  setSecureValue(key: string, value: string): Promise<void>;
  deleteSecureValue(key: string): Promise<void>;
}

export interface PreferenceValueStore {
  readPreference(key: string): string | null;
  writePreference(key: string, value: string): void;
}

export interface SavedSession {
  access_token: string;
  refresh_token: string;
  expires_at: number | null;
}

export interface SavedAccount {
  auth_id: string;
  username: string | null;
  display_name: string | null;
  avatar_url: string | null;
  email: string | null;
  last_seen_at: string;
  session: SavedSession | null;
}

/** What callers hand in: a `users` row (or a stand-in built from the auth user). */
export interface SavedAccountProfile {
  auth_id?: unknown;
  username?: unknown;
  display_name?: unknown;
  avatar_url?: unknown;
  email?: unknown;
  last_seen_at?: unknown;
  session?: unknown;
}

export {
  ACCOUNT_SWITCH_ADDING_ACCOUNT_KEY,
  ACCOUNT_SWITCH_SUPPRESS_REDIRECT_KEY,
  FORCE_FRIENDS_HOME_ON_NEXT_SHELL_KEY,
  SAVED_ACCOUNT_SESSIONS_KEY,
  SAVED_ACCOUNTS_KEY,
};

type SessionMap = Record<string, SavedSession>;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function textOrNull(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

export function normalizeSavedSession(value: unknown): SavedSession | null {
  if (!isRecord(value)) return null;
  const { access_token, refresh_token, expires_at } = value;
  if (typeof access_token !== 'string' || typeof refresh_token !== 'string') return null;
  return {
    access_token,
    refresh_token,
    expires_at: typeof expires_at === 'number' && Number.isFinite(expires_at) ? expires_at : null,
  };
}

export function normalizeSavedAccount(value: unknown, nowIso: string): SavedAccount | null {
  if (!isRecord(value) || typeof value.auth_id !== 'string') return null;
  return {
    auth_id: value.auth_id,
    username: textOrNull(value.username),
    display_name: textOrNull(value.display_name),
    avatar_url: textOrNull(value.avatar_url),
    email: textOrNull(value.email),
    last_seen_at: typeof value.last_seen_at === 'string' && value.last_seen_at ? value.last_seen_at : nowIso,
    session: normalizeSavedSession(value.session),
  };
}

function seenAt(record: SavedAccount): number {
  const t = Date.parse(record.last_seen_at);
  return Number.isFinite(t) ? t : 0;
}

/** A sorted copy: the current account first when given, then newest `last_seen_at` first. */
export function sortSavedAccounts(list: readonly SavedAccount[], currentAuthId?: string | null): SavedAccount[] {
  return [...list].sort((a, b) => {
    if (currentAuthId) {
      if (a.auth_id === currentAuthId && b.auth_id !== currentAuthId) return -1;
      if (b.auth_id === currentAuthId && a.auth_id !== currentAuthId) return 1;
    }
    return seenAt(b) - seenAt(a);
  });
}

export function getSavedAccountLabel(record: Partial<SavedAccount> | null | undefined): string {
  return record?.display_name || record?.username || record?.email || 'Saved account';
}

export function getSavedAccountIdentifier(record: Partial<SavedAccount> | null | undefined): string {
  return record?.username || record?.email || '';
}

function parseJson(text: string | null): unknown {
  if (!text) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export interface SavedAccountStoreDeps {
  secureStorage: SecureValueStore;
  preferenceStorage: PreferenceValueStore;
  now?: () => Date;
}

export function createSavedAccountStore(deps: SavedAccountStoreDeps) {
  const { secureStorage, preferenceStorage } = deps;
  const now = deps.now ?? (() => new Date());
  // Every read-modify-write of the list runs in turn, so concurrent upserts never drop each other.
  let queue: Promise<unknown> = Promise.resolve();
  function serialized<T>(task: () => Promise<T>): Promise<T> {
    const run = queue.then(task, task);
    queue = run.catch(() => undefined);
    return run;
  }

  async function readSessionMap(): Promise<SessionMap> {
    const parsed = parseJson(await secureStorage.getSecureValue(SAVED_ACCOUNT_SESSIONS_KEY));
    const map: SessionMap = {};
    if (!isRecord(parsed)) return map;
    for (const [authId, value] of Object.entries(parsed)) {
      const session = normalizeSavedSession(value);
      if (session) map[authId] = session;
    }
    return map;
  }

  async function writeSessionMap(map: SessionMap): Promise<void> {
    await secureStorage.setSecureValue(SAVED_ACCOUNT_SESSIONS_KEY, JSON.stringify(map));
  }

  async function loadUnlocked(): Promise<SavedAccount[]> {
    try {
      const sessions = await readSessionMap();
      const parsed = parseJson(await secureStorage.getSecureValue(SAVED_ACCOUNTS_KEY));
      if (!Array.isArray(parsed)) return [];
      const nowIso = now().toISOString();
      const out: SavedAccount[] = [];
      for (const item of parsed) {
        const record = normalizeSavedAccount(item, nowIso);
        if (!record) continue;
        record.session = record.session ?? sessions[record.auth_id] ?? null;
        out.push(record);
      }
      return out;
    } catch {
      return [];
    }
  }

  async function saveUnlocked(list: readonly SavedAccount[]): Promise<SavedAccount[]> {
    const sessions = await readSessionMap();
    const byId = new Map<string, SavedAccount>();
    for (const item of list) {
      const record = normalizeSavedAccount(item, now().toISOString());
      if (!record) continue;
      byId.delete(record.auth_id);
      byId.set(record.auth_id, record);
    }
    const records = [...byId.values()];
    for (const record of records) {
      if (record.session) sessions[record.auth_id] = record.session;
      else record.session = sessions[record.auth_id] ?? null;
    }
    await writeSessionMap(sessions);
    const sorted = sortSavedAccounts(records);
    await secureStorage.setSecureValue(SAVED_ACCOUNTS_KEY, JSON.stringify(sorted));
    return sorted;
  }

  async function dropSession(authId: string): Promise<void> {
    const sessions = await readSessionMap();
    if (authId in sessions) {
      delete sessions[authId];
      await writeSessionMap(sessions);
    }
  }

  async function readFlag(key: string): Promise<boolean> {
    return (await secureStorage.getSecureValue(key)) === '1';
  }

  return {
    loadSavedAccounts: (): Promise<SavedAccount[]> => serialized(loadUnlocked),

    saveSavedAccounts: (list: readonly SavedAccount[]): Promise<SavedAccount[]> => serialized(() => saveUnlocked(list)),

    upsertSavedAccount: (profile: SavedAccountProfile | null | undefined, session?: unknown): Promise<SavedAccount[]> =>
      serialized(async () => {
        const list = await loadUnlocked();
        if (!profile || typeof profile.auth_id !== 'string' || !profile.auth_id) return [];
        const authId = profile.auth_id;
        const existing = list.find((r) => r.auth_id === authId);
        const nextSession =
          normalizeSavedSession(session) ?? normalizeSavedSession(profile.session) ?? existing?.session ?? null;
        const record: SavedAccount = {
          auth_id: authId,
          username: textOrNull(profile.username),
          display_name: textOrNull(profile.display_name),
          avatar_url: textOrNull(profile.avatar_url),
          email: textOrNull(profile.email),
          last_seen_at: now().toISOString(),
          session: nextSession,
        };
        if (nextSession) {
          const sessions = await readSessionMap();
          sessions[authId] = nextSession;
          await writeSessionMap(sessions);
        }
        const saved = await saveUnlocked([...list.filter((r) => r.auth_id !== authId), record]);
        return sortSavedAccounts(saved, authId);
      }),

    repairSavedAccountSession: (authId: string, session: unknown): Promise<SavedAccount[]> =>
      serialized(async () => {
        const list = await loadUnlocked();
        const existing = list.find((r) => r.auth_id === authId);
        const nextSession = normalizeSavedSession(session);
        if (!existing || !nextSession) return list;
        const record = { ...existing, last_seen_at: now().toISOString(), session: nextSession };
        const saved = await saveUnlocked([...list.filter((r) => r.auth_id !== authId), record]);
        return sortSavedAccounts(saved, authId);
      }),

    removeSavedAccount: (authId: string): Promise<SavedAccount[]> =>
      serialized(async () => {
        const list = await loadUnlocked();
        await dropSession(authId);
        return saveUnlocked(list.filter((r) => r.auth_id !== authId));
      }),

    clearSavedAccountSession: (authId: string): Promise<SavedAccount[]> =>
      serialized(async () => {
        const list = await loadUnlocked();
        await dropSession(authId);
        return saveUnlocked(list.map((r) => (r.auth_id === authId ? { ...r, session: null } : r)));
      }),

    markAccountSwitchAuthRedirect: () => secureStorage.setSecureValue(ACCOUNT_SWITCH_SUPPRESS_REDIRECT_KEY, '1'),

    consumeAccountSwitchAuthRedirect: async (): Promise<boolean> => {
      if (!(await readFlag(ACCOUNT_SWITCH_SUPPRESS_REDIRECT_KEY))) return false;
      await secureStorage.deleteSecureValue(ACCOUNT_SWITCH_SUPPRESS_REDIRECT_KEY);
      return true;
    },

    clearAccountSwitchAuthRedirect: () => secureStorage.deleteSecureValue(ACCOUNT_SWITCH_SUPPRESS_REDIRECT_KEY),

    markAddingAccount: () => secureStorage.setSecureValue(ACCOUNT_SWITCH_ADDING_ACCOUNT_KEY, '1'),

    consumeAddingAccount: async (): Promise<boolean> => {
      if (!(await readFlag(ACCOUNT_SWITCH_ADDING_ACCOUNT_KEY))) return false;
      await secureStorage.deleteSecureValue(ACCOUNT_SWITCH_ADDING_ACCOUNT_KEY);
      return true;
    },

    isAddingAccountPending: (): Promise<boolean> => readFlag(ACCOUNT_SWITCH_ADDING_ACCOUNT_KEY),

    /** The next shell start of this account opens the default home view (both copies, preference read first). */
    markFreshLoginHome: async (authId: string): Promise<void> => {
      preferenceStorage.writePreference(FORCE_FRIENDS_HOME_ON_NEXT_SHELL_KEY, authId);
      try {
        await secureStorage.setSecureValue(FORCE_FRIENDS_HOME_ON_NEXT_SHELL_KEY, authId);
      } catch {
        // the preference copy is read first and already holds the value
      }
    },
  };
}

export type SavedAccountStore = ReturnType<typeof createSavedAccountStore>;
