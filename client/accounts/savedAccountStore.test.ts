import { describe, expect, it } from 'vitest';
import {
  ACCOUNT_SWITCH_ADDING_ACCOUNT_KEY,
  createSavedAccountStore,
  FORCE_FRIENDS_HOME_ON_NEXT_SHELL_KEY,
  getSavedAccountIdentifier,
  getSavedAccountLabel,
  SAVED_ACCOUNT_SESSIONS_KEY,
  SAVED_ACCOUNTS_KEY,
  sortSavedAccounts,
} from './savedAccountStore';

function memoryStores() {
  const secure = new Map<string, string>();
  const prefs = new Map<string, string>();
  return {
    secure,
    prefs,
    secureStorage: {
      getSecureValue: async (k: string) => secure.get(k) ?? null,
      setSecureValue: async (k: string, v: string) => {
        await new Promise((r) => setTimeout(r, 1)); // writes complete later, like the real stores
        secure.set(k, v);
      },
      deleteSecureValue: async (k: string) => {
        secure.delete(k);
      },
    },
    preferenceStorage: {
      readPreference: (k: string) => prefs.get(k) ?? null,
      writePreference: (k: string, v: string) => void prefs.set(k, v),
    },
  };
}

function setup() {
  const stores = memoryStores();
  let t = Date.parse('2026-01-01T00:00:00Z');
  const store = createSavedAccountStore({ ...stores, now: () => new Date((t += 1000)) });
  return { ...stores, store };
}

const session = (n: number) => ({ access_token: `a${n}`, refresh_token: `r${n}`, expires_at: 1000 + n });

describe('saved account store', () => {
  it('upserts with the session, keeps it in the session store, and puts the account first', async () => {
    const { store, secure } = setup();
    await store.upsertSavedAccount({ auth_id: 'u1', username: 'one', email: 'one@x.io' }, session(1));
    const list = await store.upsertSavedAccount({ auth_id: 'u2', username: 'two', display_name: 'Two' }, session(2));
    expect(list.map((r) => r.auth_id)).toEqual(['u2', 'u1']);
    expect(list[0]).toMatchObject({ display_name: 'Two', avatar_url: null, email: null, session: session(2) });
    expect(JSON.parse(secure.get(SAVED_ACCOUNT_SESSIONS_KEY)!)).toEqual({ u1: session(1), u2: session(2) });

    // Without a new session the saved one stays.
    const again = await store.upsertSavedAccount({ auth_id: 'u1', username: 'one-renamed' });
    expect(again[0]).toMatchObject({ auth_id: 'u1', username: 'one-renamed', session: session(1) });
    expect(await store.upsertSavedAccount({ username: 'no id' })).toEqual([]);
  });

  it('keeps concurrent upserts', async () => {
    const { store } = setup();
    await Promise.all([1, 2, 3].map((n) => store.upsertSavedAccount({ auth_id: `u${n}` }, session(n))));
    expect((await store.loadSavedAccounts()).map((r) => r.auth_id).sort()).toEqual(['u1', 'u2', 'u3']);
  });

  it.each([
    ['list not JSON', '{nope', '{}', []],
    ['session store is an array', JSON.stringify([{ auth_id: 'u1' }]), '[1]', [{ auth_id: 'u1', session: null }]],
    [
      'record without a string auth_id is dropped; store fills missing sessions; bad sessions skipped',
      JSON.stringify([{ auth_id: 7 }, { auth_id: 'u1', session: { access_token: 'x' } }, { auth_id: 'u2' }]),
      JSON.stringify({ u1: session(1), u2: { access_token: 'only' } }),
      [
        { auth_id: 'u1', session: session(1) },
        { auth_id: 'u2', session: null },
      ],
    ],
  ])('reads stored values: %s', async (_name, listText, storeText, expected) => {
    const { store, secure } = setup();
    secure.set(SAVED_ACCOUNTS_KEY, listText);
    secure.set(SAVED_ACCOUNT_SESSIONS_KEY, storeText);
    expect(await store.loadSavedAccounts()).toMatchObject(expected);
  });

  it('collapses duplicate records to the later one on save', async () => {
    const { store, secure } = setup();
    secure.set(
      SAVED_ACCOUNTS_KEY,
      JSON.stringify([
        { auth_id: 'u1', username: 'old', last_seen_at: '2026-01-01T00:00:00Z' },
        { auth_id: 'u1', username: 'new', last_seen_at: '2025-01-01T00:00:00Z' },
      ]),
    );
    const saved = await store.saveSavedAccounts(await store.loadSavedAccounts());
    expect(saved).toHaveLength(1);
    expect(saved[0].username).toBe('new');
  });

  it('removes an account and clears a session from both places', async () => {
    const { store, secure } = setup();
    await store.upsertSavedAccount({ auth_id: 'u1' }, session(1));
    await store.upsertSavedAccount({ auth_id: 'u2' }, session(2));
    expect((await store.clearSavedAccountSession('u1')).find((r) => r.auth_id === 'u1')?.session).toBeNull();
    expect((await store.removeSavedAccount('u2')).map((r) => r.auth_id)).toEqual(['u1']);
    expect(JSON.parse(secure.get(SAVED_ACCOUNT_SESSIONS_KEY)!)).toEqual({});
  });

  it('answers the adding flag once and stores the fresh-login home in both copies', async () => {
    const { store, secure, prefs } = setup();
    expect(await store.consumeAddingAccount()).toBe(false);
    await store.markAddingAccount();
    expect(secure.get(ACCOUNT_SWITCH_ADDING_ACCOUNT_KEY)).toBe('1');
    expect(await store.isAddingAccountPending()).toBe(true);
    expect(await store.consumeAddingAccount()).toBe(true);
    expect(await store.consumeAddingAccount()).toBe(false);

    await store.markFreshLoginHome('u9');
    expect(prefs.get(FORCE_FRIENDS_HOME_ON_NEXT_SHELL_KEY)).toBe('u9');
    expect(secure.get(FORCE_FRIENDS_HOME_ON_NEXT_SHELL_KEY)).toBe('u9');
  });
});

describe('saved account helpers', () => {
  it.each([
    [{ display_name: 'D', username: 'u', email: 'e' }, 'D', 'u'],
    [{ username: 'u', email: 'e' }, 'u', 'u'],
    [{ email: 'e@x.io' }, 'e@x.io', 'e@x.io'],
    [{}, 'Saved account', ''],
  ])('label and identifier of %j', (record, label, identifier) => {
    expect(getSavedAccountLabel(record)).toBe(label);
    expect(getSavedAccountIdentifier(record)).toBe(identifier);
  });

  it('sorts the current account first, then newest first', () => {
    const r = (auth_id: string, last_seen_at: string) => ({ auth_id, last_seen_at }) as any;
    const list = [r('a', '2026-01-01T00:00:00Z'), r('b', '2026-03-01T00:00:00Z'), r('c', '2026-02-01T00:00:00Z')];
    expect(sortSavedAccounts(list).map((x) => x.auth_id)).toEqual(['b', 'c', 'a']);
    expect(sortSavedAccounts(list, 'a').map((x) => x.auth_id)).toEqual(['a', 'b', 'c']);
  });
});
