import { describe, expect, it } from 'vitest';
import {
  getAccountNavigationStateStorageKey,
  getDefaultNavigationState,
  getRestorableNavigationState,
  loadNavigationState,
  parsePersistedNavigationState,
  saveNavigationState,
  type NavigationStores,
} from './navigationState';
import { FORCE_FRIENDS_HOME_ON_NEXT_SHELL_KEY, RESTORE_ACCOUNT_NAV_ONCE_KEY } from './storageKeys';

function memoryStores(preference: Record<string, string> = {}, secure: Record<string, string> = {}) {
  const pref = new Map(Object.entries(preference));
  const sec = new Map(Object.entries(secure));
  const stores: NavigationStores = {
    readPreference: (key) => pref.get(key) ?? null,
    writePreference: (key, value) => void pref.set(key, value),
    getSecureValue: async (key) => sec.get(key) ?? null,
    setSecureValue: async (key, value) => void sec.set(key, value),
    deleteSecureValue: async (key) => void sec.delete(key),
  };
  return { stores, pref, sec };
}

describe('parsePersistedNavigationState', () => {
  it.each([
    ['empty text', ''],
    ['null', null],
    ['broken JSON', '{"mode":'],
    ['a JSON array', '[1,2]'],
  ])('gives the defaults for %s', (_, text) => {
    expect(parsePersistedNavigationState(text)).toEqual(getDefaultNavigationState());
  });

  it('overlays stored fields and keeps lastServerLocations only when it is an object', () => {
    const parsed = parsePersistedNavigationState(JSON.stringify({ mode: 'servers', selectedServerId: 7, lastServerLocations: [1] }));
    expect(parsed).toMatchObject({ mode: 'servers', selectedServerId: 7, feedSort: 'hot', lastServerLocations: {} });
  });
});

describe('getRestorableNavigationState', () => {
  const base = getDefaultNavigationState();
  it.each([
    [
      'feed with a selected server',
      { ...base, mode: 'feed' as const, feedSort: 'new', selectedServerId: 3, selectedChannelId: 4, selectedDmUserId: 'u', serverFeedView: true },
      { mode: 'feed', feedSort: 'new', mainContentView: 'default', selectedServerId: null, selectedChannelId: null, selectedDmUserId: null, serverFeedView: false },
    ],
    [
      'servers keeps server, channel and feed view',
      { ...base, mode: 'servers' as const, selectedServerId: 3, selectedChannelId: 4, selectedDmUserId: 'u', serverFeedView: true, mainContentView: 'explore' },
      { mainContentView: 'default', selectedServerId: 3, selectedChannelId: 4, selectedDmUserId: null, serverFeedView: true },
    ],
    [
      'DM with a partner',
      { ...base, selectedDmUserId: 'partner', selectedServerId: 3, serverFeedView: true, mainContentView: 'settings' },
      { mainContentView: 'default', selectedDmUserId: 'partner', selectedServerId: null, serverFeedView: false },
    ],
    ['DM without a partner', { ...base, mainContentView: 'settings' }, { mainContentView: 'friends' }],
  ])('%s', (_, input, expected) => {
    expect(getRestorableNavigationState(input)).toMatchObject(expected);
  });
});

describe('loadNavigationState', () => {
  const stored = JSON.stringify({ mode: 'servers', selectedServerId: 9, mainContentView: 'explore' });
  const key = getAccountNavigationStateStorageKey('me');

  it('restores the stored account state (preference copy first, else the secure copy)', async () => {
    expect(await loadNavigationState('me', memoryStores({ [key]: stored }).stores)).toMatchObject({ selectedServerId: 9, mainContentView: 'default' });
    expect(await loadNavigationState('me', memoryStores({}, { [key]: stored }).stores)).toMatchObject({ selectedServerId: 9 });
  });

  it('with the force flag equal to the user ignores the stored state once and clears the flag', async () => {
    const { stores, pref, sec } = memoryStores({ [key]: stored }, { [FORCE_FRIENDS_HOME_ON_NEXT_SHELL_KEY]: 'me' });
    expect(await loadNavigationState('me', stores)).toEqual(getDefaultNavigationState());
    expect(pref.get(FORCE_FRIENDS_HOME_ON_NEXT_SHELL_KEY)).toBe('');
    expect(sec.has(FORCE_FRIENDS_HOME_ON_NEXT_SHELL_KEY)).toBe(false);
    expect(await loadNavigationState('me', stores)).toMatchObject({ selectedServerId: 9 });
  });

  it('with the force flag of another user neither uses nor clears it', async () => {
    const { stores, pref } = memoryStores({ [key]: stored, [FORCE_FRIENDS_HOME_ON_NEXT_SHELL_KEY]: 'other' });
    expect(await loadNavigationState('me', stores)).toMatchObject({ selectedServerId: 9 });
    expect(pref.get(FORCE_FRIENDS_HOME_ON_NEXT_SHELL_KEY)).toBe('other');
  });

  it('consumes the restore flag of the user and still restores', async () => {
    const { stores, pref } = memoryStores({ [key]: stored, [RESTORE_ACCOUNT_NAV_ONCE_KEY]: 'me' });
    expect(await loadNavigationState('me', stores)).toMatchObject({ selectedServerId: 9 });
    expect(pref.get(RESTORE_ACCOUNT_NAV_ONCE_KEY)).toBe('');
  });

  it('saves the restorable form to both stores; a failing secure write keeps the preference copy', async () => {
    const { stores, pref, sec } = memoryStores();
    await saveNavigationState('me', { ...getDefaultNavigationState(), mode: 'feed', selectedServerId: 2 }, stores);
    expect(JSON.parse(pref.get(key)!)).toMatchObject({ mode: 'feed', selectedServerId: null });
    expect(sec.get(key)).toBe(pref.get(key));
    const failing = { ...stores, setSecureValue: async () => Promise.reject(new Error('locked')) };
    await expect(saveNavigationState(null, getDefaultNavigationState(), failing)).resolves.toBeUndefined();
    expect(pref.get('halvane.home.navigation_state.v1')).toBeDefined();
  });
});
