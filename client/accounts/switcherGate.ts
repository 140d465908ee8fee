// What the session gates need from the account switcher: its two one-shot flags and the saved-account
// update run on session events.

import type { SavedAccountProfile as StoredProfile } from './savedAccountStore';
import { savedAccounts } from './savedAccounts';

export const markAccountSwitchAuthRedirect = () => savedAccounts.markAccountSwitchAuthRedirect();
export const markAddingAccount = () => savedAccounts.markAddingAccount();
export const consumeAddingAccount = () => savedAccounts.consumeAddingAccount().catch(() => false);
export const isAddingAccountPending = () => savedAccounts.isAddingAccountPending().catch(() => false);
export const consumeAccountSwitchAuthRedirect = () => savedAccounts.consumeAccountSwitchAuthRedirect().catch(() => false);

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

/** Records the signed-in account and its session in the saved-account list. */
export async function saveSignedInAccount(profile: SavedAccountProfile, session: SavedAccountSession): Promise<void> {
  await savedAccounts.upsertSavedAccount(profile as StoredProfile, session);
}
