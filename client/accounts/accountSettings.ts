// The account section's flows: deletion status and account deletion, password change (after checking the
// current password), e-mail change. Each takes its outside effects as dependencies.

import { checkPassword, PASSWORD_TOO_WEAK_MESSAGE } from './passwordPolicy';

export interface DeletionServer {
  server_id: number | string;
  name: string;
}

export interface AccountDeletionStatus {
  blocking_servers: DeletionServer[];
  transferable_servers: DeletionServer[];
}

type BackendError = { message?: string; code?: string } | null | undefined;

export interface AccountDeps {
  userId: () => string | null | undefined;
  email: () => string | null | undefined;
  rpc: (name: 'get_my_account_deletion_status' | 'delete_my_account') => Promise<{ data: unknown; error: BackendError }>;
  /** Signs in with the address and password on a separate, throwaway session. */
  verifyPassword: (email: string, password: string) => Promise<{ error: BackendError }>;
  updateUser: (attributes: { password?: string; email?: string }) => Promise<{ error: BackendError }>;
  signOut: () => Promise<void>;
  goToStart: () => void;
  showAlert: (title: string, message: string) => void;
  confirm: (title: string, message: string) => boolean | Promise<boolean>;
}

function toServers(value: unknown): DeletionServer[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((s): s is Record<string, unknown> => !!s && typeof s === 'object')
    .map((s) => ({ server_id: s.server_id as number | string, name: String(s.name ?? '') }));
}

/** The status answer: null on error (unknown), two empty lists for an empty answer. */
export function toDeletionStatus(data: unknown, error: BackendError): AccountDeletionStatus | null {
  if (error) return null;
  const row = Array.isArray(data) ? data[0] : data;
  if (!row || typeof row !== 'object') return { blocking_servers: [], transferable_servers: [] };
  const r = row as Record<string, unknown>;
  return { blocking_servers: toServers(r.blocking_servers), transferable_servers: toServers(r.transferable_servers) };
}

export async function loadDeletionStatus(deps: AccountDeps): Promise<AccountDeletionStatus | null> {
  if (!deps.userId()) return null;
  try {
    const { data, error } = await deps.rpc('get_my_account_deletion_status');
    return toDeletionStatus(data, error);
  } catch {
    return null;
  }
}

export const DELETE_ACCOUNT_QUESTION =
  'This permanently deletes your account, DMs, server messages, friendships, memberships, posts, comments, and connected app data.\n\nThis cannot be undone.';

export function deleteBlockedMessage(servers: readonly DeletionServer[]): string {
  return `You still own these servers with no other owner:\n\n${servers.map((s) => `- ${s.name}`).join('\n')}\n\nAdd another server owner or delete those servers first.`;
}

/**
 * Deletes the account after a fresh status check and the user's confirmation. `onProgress` follows the
 * in-progress mark; `onStatus` receives the fresh status. Returns whether the account was deleted.
 */
export async function deleteAccount(
  deps: AccountDeps,
  onProgress: (busy: boolean) => void,
  onStatus: (status: AccountDeletionStatus | null) => void,
): Promise<boolean> {
  if (!deps.userId()) {
    deps.showAlert('Error', 'You need to be signed in to delete your account.');
    return false;
  }
  onProgress(true);
  try {
    const { data, error } = await deps.rpc('get_my_account_deletion_status');
    if (error) {
      deps.showAlert('Error', error.message || 'Could not check your account.');
      return false;
    }
    const status = toDeletionStatus(data, null)!;
    onStatus(status);
    if (status.blocking_servers.length > 0) {
      deps.showAlert('Delete blocked', deleteBlockedMessage(status.blocking_servers));
      return false;
    }
    onProgress(false);
    if (!(await deps.confirm('Delete Account', DELETE_ACCOUNT_QUESTION))) return false;
    onProgress(true);
    const result = await deps.rpc('delete_my_account');
    if (result.error) {
      deps.showAlert('Error', result.error.message || 'Could not delete your account.');
      return false;
    }
    await deps.signOut();
    deps.goToStart();
    return true;
  } finally {
    onProgress(false);
  }
}

/** Changes the password after checking the current one; returns whether it changed. */
export async function changePassword(deps: AccountDeps, current: string, next: string, confirmation: string): Promise<boolean> {
  if (!checkPassword(next).valid) {
    deps.showAlert('Password too weak', PASSWORD_TOO_WEAK_MESSAGE);
    return false;
  }
  if (next !== confirmation) {
    deps.showAlert('Passwords do not match', 'Re-enter your password confirmation and try again.');
    return false;
  }
  const email = deps.email();
  if (!email || !current) {
    deps.showAlert('Password update failed', 'Enter your current password.');
    return false;
  }
  const verified = await deps.verifyPassword(email, current);
  if (verified.error) {
    deps.showAlert('Password update failed', 'Your current password is not correct.');
    return false;
  }
  const { error } = await deps.updateUser({ password: next });
  if (error) {
    deps.showAlert('Password update failed', error.message || 'Could not update your password.');
    return false;
  }
  deps.showAlert('Password updated', 'Your password has been changed.');
  return true;
}

/** Asks the Backend to change the sign-in address; returns whether the confirmation mails went out. */
export async function changeEmail(deps: AccountDeps, address: string): Promise<boolean> {
  const email = address.trim();
  if (!email || !email.includes('@')) {
    deps.showAlert('Error', 'Please enter a valid email address.');
    return false;
  }
  const { error } = await deps.updateUser({ email });
  if (error) {
    deps.showAlert('Error', error.message || 'Could not change your email.');
    return false;
  }
  deps.showAlert('Verification Sent', 'Check both your old and new email to confirm the change.');
  return true;
}
