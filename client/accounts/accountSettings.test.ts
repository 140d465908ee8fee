import { describe, expect, it } from 'vitest';
import { changeEmail, changePassword, deleteAccount, loadDeletionStatus, type AccountDeps } from './accountSettings';

const STRONG = 'New-password-12!';

function deps(overrides: Partial<AccountDeps> & { status?: unknown; statusError?: { message: string } | null; answer?: boolean } = {}) {
  const calls: string[] = [];
  const alerts: string[][] = [];
  const d: AccountDeps = {
    userId: () => 'me',
    email: () => 'me@example.com',
    rpc: async (name) => {
      calls.push(name);
      if (name === 'get_my_account_deletion_status') return { data: overrides.status ?? null, error: overrides.statusError ?? null };
      return { data: null, error: null };
    },
    verifyPassword: async (_e, p) => {
      calls.push(`verify:${p}`);
      return { error: p === 'old-right' ? null : { message: 'Invalid login credentials' } };
    },
    updateUser: async (a) => {
      calls.push(`update:${JSON.stringify(a)}`);
      return { error: null };
    },
    signOut: async () => void calls.push('signOut'),
    goToStart: () => void calls.push('start'),
    showAlert: (t, m) => void alerts.push([t, m]),
    confirm: () => {
      calls.push('confirm');
      return overrides.answer ?? true;
    },
    ...overrides,
  };
  return { d, calls, alerts };
}

describe('account deletion', () => {
  it('loads null on error and two empty lists on an empty answer', async () => {
    expect(await loadDeletionStatus(deps({ statusError: { message: 'x' } }).d)).toBeNull();
    expect(await loadDeletionStatus(deps().d)).toEqual({ blocking_servers: [], transferable_servers: [] });
    expect(await loadDeletionStatus(deps({ userId: () => null }).d)).toBeNull();
  });

  it('stops at "Delete blocked" after the fresh status call, never asking', async () => {
    const { d, calls, alerts } = deps({ status: { blocking_servers: [{ server_id: 1, name: 'Solo' }, { server_id: 2, name: 'Den' }], transferable_servers: [] } });
    const progress: boolean[] = [];
    expect(await deleteAccount(d, (b) => progress.push(b), () => {})).toBe(false);
    expect(calls).toEqual(['get_my_account_deletion_status']);
    expect(alerts).toEqual([['Delete blocked', 'You still own these servers with no other owner:\n\n- Solo\n- Den\n\nAdd another server owner or delete those servers first.']]);
    expect(progress.at(-1)).toBe(false);
  });

  it('declining changes nothing; confirming deletes, signs out and goes to the start', async () => {
    const declined = deps({ answer: false, status: { blocking_servers: [], transferable_servers: [{ server_id: 3, name: 'Shared' }] } });
    expect(await deleteAccount(declined.d, () => {}, () => {})).toBe(false);
    expect(declined.calls).toEqual(['get_my_account_deletion_status', 'confirm']);
    const accepted = deps();
    expect(await deleteAccount(accepted.d, () => {}, () => {})).toBe(true);
    expect(accepted.calls).toEqual(['get_my_account_deletion_status', 'confirm', 'delete_my_account', 'signOut', 'start']);
    const signedOut = deps({ userId: () => null });
    expect(await deleteAccount(signedOut.d, () => {}, () => {})).toBe(false);
    expect(signedOut.alerts).toEqual([['Error', 'You need to be signed in to delete your account.']]);
  });
});

describe('credential changes', () => {
  it.each([
    ['weak', 'old-right', 'short', 'short', ['Password too weak', 'Use at least 12 characters with an uppercase letter, a number, and a special character.'], []],
    ['mismatch', 'old-right', STRONG, `${STRONG}x`, ['Passwords do not match', 'Re-enter your password confirmation and try again.'], []],
    ['wrong current password', 'old-wrong', STRONG, STRONG, ['Password update failed', 'Your current password is not correct.'], ['verify:old-wrong']],
    ['changed', 'old-right', STRONG, STRONG, ['Password updated', 'Your password has been changed.'], ['verify:old-right', `update:${JSON.stringify({ password: STRONG })}`]],
  ])('password: %s', async (_name, current, next, confirmation, alert, calls) => {
    const s = deps();
    await changePassword(s.d, current, next, confirmation);
    expect(s.alerts).toEqual([alert]);
    expect(s.calls).toEqual(calls);
  });

  it('refuses an address without "@" locally and sends any text with "@" trimmed', async () => {
    const bad = deps();
    expect(await changeEmail(bad.d, '  nobody  ')).toBe(false);
    expect(bad.alerts).toEqual([['Error', 'Please enter a valid email address.']]);
    expect(bad.calls).toEqual([]);
    const good = deps();
    expect(await changeEmail(good.d, ' a@b ')).toBe(true);
    expect(good.calls).toEqual([`update:${JSON.stringify({ email: 'a@b' })}`]);
    expect(good.alerts).toEqual([['Verification Sent', 'Check both your old and new email to confirm the change.']]);
  });
});
