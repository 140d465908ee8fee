import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DeviceAccessState } from '../crypto/deviceGate';
import {
  ACCOUNT_SWITCH_WAIT_MS,
  quickSwitch,
  startAddingAccount,
  switchFromScreen,
  TEXT,
  type AccountSwitchBackend,
  type AccountSwitchDeps,
  type SwitchSession,
} from './accountSwitch';
import {
  ACCOUNT_SWITCH_ADDING_ACCOUNT_KEY,
  ACCOUNT_SWITCH_SUPPRESS_REDIRECT_KEY,
  createSavedAccountStore,
  type SavedAccount,
  type SavedSession,
} from './savedAccountStore';

const NOW = Date.parse('2026-03-01T12:00:00Z');
const nowSeconds = NOW / 1000;

/** Every session made here, by access token (a reinstall finds its owner). */
const known = new Map<string, SwitchSession>();
const session = (user: string, token: string): SwitchSession => {
  const made = { access_token: `access-${token}`, refresh_token: `refresh-${token}`, expires_at: nowSeconds + 3600, user: { id: user, email: `${user}@example.test` } };
  known.set(made.access_token, made);
  return made;
};

const saved = (s: SwitchSession, expiresIn = 3600): SavedSession => ({ access_token: s.access_token, refresh_token: s.refresh_token, expires_at: nowSeconds + expiresIn });

const account = (id: string, s: SavedSession | null): SavedAccount => ({
  auth_id: id,
  username: id,
  display_name: `${id} name`,
  avatar_url: null,
  email: `${id}@example.test`,
  last_seen_at: '2026-02-01T00:00:00.000Z',
  session: s,
});

type Step = Partial<Record<'setSession' | 'refreshSession' | 'accessState', Array<SwitchSession | null | Error | 'hang' | DeviceAccessState>>>;

/** A Backend whose session calls answer from scripted queues; the installed session is what getSession answers. */
function fakeWorld(script: Step, current: SwitchSession | null) {
  const calls: string[] = [];
  let installed = current;
  const next = (name: keyof Step) => script[name]?.shift();
  const answer = <T,>(value: unknown): Promise<T> => {
    if (value === 'hang') return new Promise<T>(() => {});
    if (value instanceof Error) return Promise.reject(value);
    return Promise.resolve(value as T);
  };
  const backend: AccountSwitchBackend = {
    getUser: async () => (installed ? installed.user : null),
    getSession: async () => installed,
    setSession: async (s) => {
      calls.push(`set:${s.access_token}`);
      const scripted = next('setSession');
      if (scripted === undefined) {
        installed = known.get(s.access_token) ?? null;
        return installed;
      }
      const result = await answer<SwitchSession | null>(scripted);
      if (result) installed = result;
      return result;
    },
    refreshSession: async (s) => {
      calls.push(`refresh:${s.refresh_token}`);
      try {
        const result = (await answer<SwitchSession | null>(next('refreshSession'))) ?? null;
        if (result) installed = result;
        return result;
      } catch (error) {
        // As the client library does on a refused refresh token: the stored session is gone.
        installed = null;
        throw error;
      }
    },
    signOutLocal: async () => {
      calls.push('signOut');
      installed = null;
    },
    readAccountRow: async (id) => ({ auth_id: id, username: id, display_name: `${id} name`, avatar_url: null, email: `${id}@example.test` }),
    readUserRow: async (id) => ({ auth_id: id, username: id, tier: 'free' }),
    writePresence: async (id, columns) => void calls.push(`presence:${id}:${columns.presence}`),
  };
  const secure = new Map<string, string>();
  const store = createSavedAccountStore({
    secureStorage: {
      getSecureValue: async (k) => secure.get(k) ?? null,
      setSecureValue: async (k, v) => {
        if (k === ACCOUNT_SWITCH_SUPPRESS_REDIRECT_KEY || k === ACCOUNT_SWITCH_ADDING_ACCOUNT_KEY) calls.push(`flag+:${k}`);
        secure.set(k, v);
      },
      deleteSecureValue: async (k) => {
        if (k === ACCOUNT_SWITCH_SUPPRESS_REDIRECT_KEY) calls.push(`flag-:${k}`);
        secure.delete(k);
      },
    },
    preferenceStorage: { readPreference: () => null, writePreference: () => {} },
    now: () => new Date(NOW),
  });
  const deps: AccountSwitchDeps = {
    backend,
    store,
    device: {
      accessState: (id) => {
        calls.push(`device:${id}`);
        return answer<DeviceAccessState>(next('accessState') ?? 'active');
      },
      clearRuntime: async (id, options) => void calls.push(`clearRuntime:${id}:${options.preserveDeviceId ? 'keep' : 'drop'}`),
      clearInMemory: async (id) => void calls.push(`clearInMemory:${id}`),
    },
    closeAccountData: async () => void calls.push('closeData'),
    now: () => new Date(NOW),
    waitMs: ACCOUNT_SWITCH_WAIT_MS,
    log: { warn: () => {} },
  };
  return { deps, calls, secure, installedSession: () => installed };
}

const suppressSet = (secure: Map<string, string>) => secure.get(ACCOUNT_SWITCH_SUPPRESS_REDIRECT_KEY) === '1';

afterEach(() => {
  vi.useRealTimers();
});

describe('switching from the account-switch screen', () => {
  const anna = session('anna', 'a1');
  const bert = session('bert', 'b1');
  const bertFresh = session('bert', 'b2');

  it.each([
    {
      name: 'a saved session far from expiry is set',
      expiresIn: 3600,
      script: { setSession: [bert] } as Step,
      install: ['set:access-b1'],
    },
    {
      name: 'a saved session expiring in 20 seconds is refreshed, not set',
      expiresIn: 20,
      script: { refreshSession: [bertFresh] } as Step,
      install: ['refresh:refresh-b1'],
    },
    {
      name: 'a refused set is followed by one refresh',
      expiresIn: 3600,
      script: { setSession: [new Error('bad jwt')], refreshSession: [bertFresh] } as Step,
      install: ['set:access-b1', 'refresh:refresh-b1'],
    },
    {
      name: 'an expiring session that gave none is refreshed once more',
      expiresIn: 10,
      script: { refreshSession: [null, bertFresh] } as Step,
      install: ['refresh:refresh-b1', 'refresh:refresh-b1'],
    },
  ])('$name', async ({ expiresIn, script, install }) => {
    const world = fakeWorld(script, anna);
    const outcome = await switchFromScreen(world.deps, account('bert', saved(bert, expiresIn)), account('anna', saved(anna)));
    expect(outcome).toEqual({ kind: 'shell' });
    expect(world.calls.filter((c) => c.startsWith('set:') || c.startsWith('refresh:'))).toEqual(install);
    // Presence of the previous account, flag up, the old account's data closed, the install, the device check,
    // the old account's device client forgotten, flag down: in this order.
    const order = world.calls.filter((c) => !c.startsWith('set:') && !c.startsWith('refresh:'));
    expect(order).toEqual([
      'presence:anna:null',
      `flag+:${ACCOUNT_SWITCH_SUPPRESS_REDIRECT_KEY}`,
      'closeData',
      'device:bert',
      'clearInMemory:anna',
      `flag-:${ACCOUNT_SWITCH_SUPPRESS_REDIRECT_KEY}`,
    ]);
    expect(suppressSet(world.secure)).toBe(false);
    expect(world.installedSession()?.user.id).toBe('bert');
    // Both accounts keep their sessions in the store for the next switch.
    const list = await world.deps.store.loadSavedAccounts();
    expect(list.map((r) => [r.auth_id, r.session?.refresh_token.slice(0, 10)]).sort()).toEqual([
      ['anna', 'refresh-a1'],
      ['bert', 'refresh-b' + (install.includes('refresh:refresh-b1') ? '2' : '1')],
    ]);
  });

  it.each([
    {
      name: 'refresh after a refused set fails too: expired notice, the previous session stays',
      script: { setSession: [new Error('bad jwt')], refreshSession: [new Error('Invalid Refresh Token')] } as Step,
      text: TEXT.expired('bert name'),
      current: undefined,
    },
    {
      name: 'the installed session is another user’s even after a refresh: previous reinstalled',
      script: { setSession: [session('cleo', 'c1')], refreshSession: [session('cleo', 'c2')] } as Step,
      text: TEXT.notRestored('bert name'),
      current: 'anna',
    },
  ])('$name', async ({ script, text, current }) => {
    const world = fakeWorld(script, anna);
    const outcome = await switchFromScreen(world.deps, account('bert', saved(bert)), account('anna', saved(anna)));
    expect(outcome.kind).toBe('notice');
    expect(outcome).toMatchObject({ text });
    if (current) expect((outcome as { current?: SavedAccount }).current?.auth_id).toBe(current);
    expect(world.installedSession()?.access_token).toBe('access-a1');
    expect(suppressSet(world.secure)).toBe(false);
    expect(world.calls).not.toContain('device:bert');
  });

  it('a blacklisted target is cleared keeping the device id and signed out; the previous account is not reinstalled', async () => {
    const world = fakeWorld({ setSession: [bert], accessState: ['blacklisted'] }, anna);
    const outcome = await switchFromScreen(world.deps, account('bert', saved(bert)), account('anna', saved(anna)));
    expect(outcome).toEqual({ kind: 'notice', text: TEXT.blacklisted('bert name'), current: null });
    expect(world.calls.slice(-3)).toEqual(['clearRuntime:bert:keep', `flag+:${ACCOUNT_SWITCH_SUPPRESS_REDIRECT_KEY}`, 'signOut']);
    expect(world.installedSession()).toBeNull();
    // The sign-out's own event consumes the flag.
    expect(suppressSet(world.secure)).toBe(true);
  });

  it('a revoked target is cleared without the device id and the switch goes on', async () => {
    const world = fakeWorld({ setSession: [bert], accessState: ['revoked'] }, anna);
    expect(await switchFromScreen(world.deps, account('bert', saved(bert)), account('anna', saved(anna)))).toEqual({ kind: 'shell' });
    expect(world.calls).toContain('clearRuntime:bert:drop');
  });

  it('a target without a saved session: repaired from the current session when it is the target’s, else the notice', async () => {
    const own = fakeWorld({}, bert);
    await own.deps.store.upsertSavedAccount(account('bert', null), null);
    const repaired = await switchFromScreen(own.deps, account('bert', null), null);
    expect(repaired.kind).toBe('shell');
    expect((await own.deps.store.loadSavedAccounts())[0].session?.refresh_token).toBe('refresh-b1');

    const other = fakeWorld({}, anna);
    expect(await switchFromScreen(other.deps, account('bert', null), account('anna', saved(anna)))).toEqual({
      kind: 'notice',
      text: 'bert name is missing its saved login. Sign into it once and it will stay switchable.',
    });
    expect(other.calls).toEqual([]);
  });

  describe('bounded waits', () => {
    it.each([
      {
        name: 'set and the refresh after it hang: expired after two bounds',
        script: { setSession: ['hang'], refreshSession: ['hang'] } as Step,
        bounds: 2,
        text: TEXT.expired('bert name'),
      },
      {
        name: 'the device check hangs: its time-out text, previous session reinstalled',
        script: { setSession: [bert], accessState: ['hang'] } as Step,
        bounds: 1,
        text: 'Device security check timed out. Try again in a moment.',
      },
    ])('$name', async ({ script, bounds, text }) => {
      vi.useFakeTimers();
      const world = fakeWorld(script, anna);
      let outcome: unknown;
      const running = switchFromScreen(world.deps, account('bert', saved(bert)), account('anna', saved(anna))).then((o) => (outcome = o));
      for (let i = 0; i < bounds; i++) {
        await vi.advanceTimersByTimeAsync(ACCOUNT_SWITCH_WAIT_MS - 1);
        expect(outcome).toBeUndefined();
        await vi.advanceTimersByTimeAsync(1);
      }
      await running;
      expect(outcome).toMatchObject({ kind: 'notice', text });
      expect(world.installedSession()?.access_token).toBe('access-a1');
      expect(suppressSet(world.secure)).toBe(false);
      expect(vi.getTimerCount()).toBe(0);
    });
  });
});

describe('adding an account', () => {
  it('saves the current session, clears presence, raises the adding flag; the session stays valid for a switch back', async () => {
    const anna = session('anna', 'a1');
    const world = fakeWorld({}, anna);
    const target = await startAddingAccount(world.deps, 'bert');
    expect(target).toEqual({ pathname: '/(auth)/login', params: { mode: 'signin', redirectTo: '/(shell)', identifier: 'bert' } });
    expect(world.calls).toEqual(['presence:anna:null', `flag+:${ACCOUNT_SWITCH_ADDING_ACCOUNT_KEY}`, 'closeData']);
    expect(suppressSet(world.secure)).toBe(false);
    expect((await world.deps.store.loadSavedAccounts())[0].session?.refresh_token).toBe('refresh-a1');
    expect(world.secure.get(ACCOUNT_SWITCH_ADDING_ACCOUNT_KEY)).toBe('1');
  });
});

describe('quick switch from the user menu', () => {
  const anna = session('anna', 'a1');
  const bert = session('bert', 'b1');
  const current = { auth_id: 'anna', username: 'anna', display_name: 'anna name', avatar_url: null, email: 'anna@example.test' };

  it('switches: releases the shell first, marks the target online, answers the merged user', async () => {
    const world = fakeWorld({ setSession: [bert] }, anna);
    const release = vi.fn(async () => void world.calls.push('release'));
    const outcome = await quickSwitch({ ...world.deps, waitMs: null }, account('bert', saved(bert)), current, release);
    expect(outcome).toEqual({ kind: 'switched', user: expect.objectContaining({ id: 'bert', presence: 'online', tier: 'free' }) });
    expect(world.calls.indexOf('release')).toBeLessThan(world.calls.indexOf('set:access-b1'));
    expect(world.calls.indexOf('closeData')).toBeLessThan(world.calls.indexOf('set:access-b1'));
    expect(world.calls).toContain('presence:bert:online');
    expect(world.calls).toContain('clearInMemory:anna');
    expect(suppressSet(world.secure)).toBe(false);
  });

  it.each([
    { name: 'the current account: nothing', target: account('anna', saved(anna)), script: {} as Step, kind: 'none' },
    { name: 'a target without a session: account management', target: account('bert', null), script: {} as Step, kind: 'manage' },
    {
      name: 'a saved login that cannot be refreshed: account management, previous session kept',
      target: account('bert', saved(bert)),
      script: { setSession: [new Error('x')], refreshSession: [new Error('Invalid Refresh Token')] } as Step,
      kind: 'manage',
    },
    {
      name: 'another user’s session: failure text, previous reinstalled',
      target: account('bert', saved(bert)),
      script: { setSession: [session('cleo', 'c1')], refreshSession: [null] } as Step,
      kind: 'failed',
      message: 'Saved login does not match this account.',
    },
    {
      name: 'a blacklisted target: failure text, previous reinstalled',
      target: account('bert', saved(bert)),
      script: { setSession: [bert], accessState: ['blacklisted'] } as Step,
      kind: 'failed',
      message: 'This account is blacklisted on this device.',
    },
  ])('$name', async ({ target, script, kind, message }) => {
    const world = fakeWorld(script, anna);
    const outcome = await quickSwitch({ ...world.deps, waitMs: null }, target, current, async () => {});
    expect(outcome.kind).toBe(kind);
    if (message) expect(outcome).toEqual({ kind: 'failed', message });
    expect(world.installedSession()?.access_token).toBe('access-a1');
    expect(suppressSet(world.secure)).toBe(false);
  });
});
