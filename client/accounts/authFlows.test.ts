import { describe, expect, it } from 'vitest';
import { signUp, type AuthFlowDeps } from './authFlows';
import type { SignUpForm } from './signUpValidation';

// The local Backend always asks for e-mail confirmation, so a sign-up answer carrying a session (and
// the wait for the new users row that goes with it) can only be reached with a stand-in client.
function standIn(withSession: boolean) {
  const calls: string[] = [];
  const sleeps: number[] = [];
  const user = { id: 'u-1' };
  const query = {
    select: () => query,
    eq: () => query,
    maybeSingle: async () => {
      calls.push('select users');
      return { data: null, error: null };
    },
    update: (columns: Record<string, unknown>) => {
      calls.push(`update users ${JSON.stringify(Object.keys(columns))}`);
      return { eq: async () => ({ data: null, error: null }) };
    },
  };
  const backend = {
    rpc: async (name: string) => {
      calls.push(`rpc ${name}`);
      return { data: false, error: null };
    },
    from: () => query,
    auth: {
      signUp: async () => {
        calls.push('signUp');
        return { data: { user, session: withSession ? { user } : null }, error: null };
      },
      signOut: async (...args: unknown[]) => {
        calls.push(`signOut ${args.length}`);
        return { error: null };
      },
    },
  };
  const replaced: unknown[] = [];
  const deps = {
    getBackend: async () => backend,
    showAlert: (title: string) => calls.push(`alert ${title}`),
    replace: (path: string, params?: unknown) => replaced.push([path, params]),
    savedAccounts: {
      markAccountSwitchAuthRedirect: async () => void calls.push('suppress sign-out redirect'),
      clearAccountSwitchAuthRedirect: async () => void calls.push('clear suppression'),
    } as unknown as AuthFlowDeps['savedAccounts'],
    tabStorage: { get: () => null, set: () => undefined, remove: () => undefined },
    sleep: async (ms: number) => void sleeps.push(ms),
  } as unknown as AuthFlowDeps;
  return { deps, calls, sleeps, replaced };
}

const form: SignUpForm = {
  identifier: ' New@Example.com ',
  password: 'Correct-horse-7',
  confirmation: 'Correct-horse-7',
  displayName: 'New User',
  username: 'new_user',
  ageRange: '13_17',
  marketingOptIn: false,
};

describe('sign-up after the Backend answered', () => {
  it('waits 8 times for a missing row, still fills it in, signs out and shows check-email', async () => {
    const { deps, calls, sleeps, replaced } = standIn(true);
    expect(await signUp(deps, form, '//elsewhere', () => undefined)).toBe(true);
    expect(calls.filter((c) => c === 'select users')).toHaveLength(8);
    expect(sleeps).toEqual([250, 500, 750, 1000, 1250, 1500, 1750, 2000]);
    expect(calls.slice(-3)).toEqual([
      expect.stringMatching(/^update users .*marketing_emails_unsubscribed_at/),
      'suppress sign-out redirect',
      'signOut 0',
    ]);
    expect(replaced).toEqual([['/(auth)/check-email', { email: 'new@example.com', redirectTo: '/(shell)' }]]);
  });

  it('without a session sends no update it could not make (the Backend fills the row from the metadata)', async () => {
    const { deps, calls, sleeps } = standIn(false);
    await signUp(deps, form, '/friends', () => undefined);
    expect(calls).toEqual([
      'rpc signup_email_in_use',
      'rpc signup_username_in_use',
      'signUp',
      'suppress sign-out redirect',
      'signOut 0',
    ]);
    expect(sleeps).toEqual([]);
  });
});
