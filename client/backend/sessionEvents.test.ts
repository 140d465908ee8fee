// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Session, SupabaseClient } from '@supabase/supabase-js';

// The switcher's flags live in the secure store (IndexedDB + WebCrypto in the page); here they are a plain map.
const flags = vi.hoisted(() => ({ suppress: false, saved: [] as unknown[], unreadable: false }));
const readFlag = async () => {
  if (flags.unreadable) throw new Error('secure storage unavailable');
};
vi.mock('../accounts/switcherGate', () => ({
  consumeAccountSwitchAuthRedirect: async () => {
    await readFlag();
    const was = flags.suppress;
    flags.suppress = false;
    return was;
  },
  isAddingAccountPending: async () => (await readFlag(), false),
  saveSignedInAccount: async (profile: unknown, session: unknown) => void flags.saved.push({ profile, session }),
}));

import { handleSessionEvent, resolveAuthGate, rootIndexTarget } from './sessionGates';

function clientWithRow(row: Record<string, unknown> | null): SupabaseClient {
  const query = { select: () => query, eq: () => query, maybeSingle: async () => ({ data: row, error: null }) };
  return { from: () => query } as unknown as SupabaseClient;
}

const session = {
  access_token: 'access',
  refresh_token: 'refresh',
  expires_at: 1900000000,
  user: { id: 'user-1', email: 'ada@example.test' },
} as unknown as Session;

beforeEach(() => {
  vi.restoreAllMocks();
  flags.unreadable = false;
  flags.suppress = false;
  flags.saved = [];
  sessionStorage.clear();
});

describe('gates that always end on a usable screen', () => {
  const signedIn = { auth: { getSession: async () => ({ data: { session } }) } } as unknown as SupabaseClient;
  const chunkFailed = async (): Promise<SupabaseClient> => {
    throw new Error('Failed to fetch dynamically imported module');
  };

  it('the root index goes to sign-in when the Backend chunk cannot load, else by the session', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(await rootIndexTarget(chunkFailed)).toBe('/(auth)/login');
    expect(await rootIndexTarget(async () => signedIn)).toBe('/(shell)');
  });

  it('the sign-in gate shows its screens when the Backend or a stored flag cannot be read', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(await resolveAuthGate(chunkFailed, 'login')).toEqual({ kind: 'show' });
    flags.unreadable = true;
    expect(await resolveAuthGate(async () => signedIn, 'login')).toEqual({ kind: 'show' });
    expect(logged).toHaveBeenCalledTimes(2);
    flags.unreadable = false;
    expect(await resolveAuthGate(async () => signedIn, 'login')).toEqual({ kind: 'redirect', to: '/(shell)' });
  });

  it('a sign-out whose account-switch step fails still opens sign-in', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const replace = vi.fn();
    flags.unreadable = true;
    await handleSessionEvent(clientWithRow(null), 'SIGNED_OUT', null, replace);
    expect(replace).toHaveBeenCalledWith('/(auth)/login');
    expect(logged).toHaveBeenCalled();
  });
});

describe('session events of the root layout', () => {
  it('PASSWORD_RECOVERY sets the per-tab flag and opens reset-password', async () => {
    const replace = vi.fn();
    await handleSessionEvent(clientWithRow(null), 'PASSWORD_RECOVERY', session, replace);
    expect(sessionStorage.getItem('halvane.auth.passwordRecovery')).toBe('1');
    expect(replace).toHaveBeenCalledWith('/(auth)/reset-password');
    expect(flags.saved).toEqual([]);
  });

  it.each([
    ['SIGNED_OUT', null],
    ['TOKEN_REFRESHED', null],
  ] as const)('%s without a session opens sign-in unless the switcher suppressed it once', async (event, eventSession) => {
    const replace = vi.fn();
    flags.suppress = true;
    await handleSessionEvent(clientWithRow(null), event, eventSession, replace);
    expect(replace).not.toHaveBeenCalled();
    expect(flags.suppress).toBe(false);
    await handleSessionEvent(clientWithRow(null), event, eventSession, replace);
    expect(replace).toHaveBeenCalledWith('/(auth)/login');
  });

  it('SIGNED_IN saves the account on the next turn, from the row or from the e-mail when there is none', async () => {
    const replace = vi.fn();
    await handleSessionEvent(clientWithRow(null), 'SIGNED_IN', session, replace);
    expect(flags.saved).toEqual([]);
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(flags.saved).toEqual([
      {
        profile: { auth_id: 'user-1', username: 'ada', display_name: 'ada', avatar_url: null, email: 'ada@example.test' },
        session: { access_token: 'access', refresh_token: 'refresh', expires_at: 1900000000 },
      },
    ]);
    const row = { auth_id: 'user-1', username: 'lovelace', display_name: 'Ada L', avatar_url: null, email: 'ada@example.test' };
    await handleSessionEvent(clientWithRow(row), 'TOKEN_REFRESHED', session, replace);
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(flags.saved[1]).toMatchObject({ profile: row });
    expect(replace).not.toHaveBeenCalled();
  });
});
