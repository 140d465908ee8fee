// What the session gates need from the account switcher: its two one-shot flags (stored in the secure store)
// and the saved-account update run on session events.

import { deleteSecureValue, getSecureValue, setSecureValue } from '../runtime/secureStorage';
import { ACCOUNT_SWITCH_ADDING_ACCOUNT_KEY, ACCOUNT_SWITCH_SUPPRESS_REDIRECT_KEY } from '../runtime/storageKeys';

async function readFlag(key: string): Promise<boolean> {
  try {
    return (await getSecureValue(key)) === '1';
  } catch {
    return false;
  }
}

async function consumeFlag(key: string): Promise<boolean> {
  const set = await readFlag(key);
  if (set) await deleteSecureValue(key);
  return set;
}

export const markAccountSwitchAuthRedirect = () => setSecureValue(ACCOUNT_SWITCH_SUPPRESS_REDIRECT_KEY, '1');
export const consumeAccountSwitchAuthRedirect = () => consumeFlag(ACCOUNT_SWITCH_SUPPRESS_REDIRECT_KEY);
export const markAddingAccount = () => setSecureValue(ACCOUNT_SWITCH_ADDING_ACCOUNT_KEY, '1');
export const consumeAddingAccount = () => consumeFlag(ACCOUNT_SWITCH_ADDING_ACCOUNT_KEY);
export const isAddingAccountPending = () => readFlag(ACCOUNT_SWITCH_ADDING_ACCOUNT_KEY);

export interface SavedAccountProfile {
  auth_id: string;
  username: string | null;
  display_name: string | null;
  avatar_url: string | null;
  email: string | null;
}

export interface SavedAccountSession {
  access_token: string;
  refresh_token: string;
  expires_at: number | null;
}

/**
 * Records the signed-in account and its session in the saved-account list.
 * Contract, filled by the account switcher (saved accounts): until the saved list exists there is nothing to
 * record into; the root layout already calls this on every session event that carries a session.
 */
export async function saveSignedInAccount(_profile: SavedAccountProfile, _session: SavedAccountSession): Promise<void> {}
