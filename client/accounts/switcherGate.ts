// What the session gates need from the account switcher: its two one-shot flags and the saved-account update
// run on session events. All of it goes to the page's one saved-account store (./savedAccounts), loaded on
// first use so that the start-up path stays small.

import type { SavedAccountProfile, SavedSession } from './savedAccountStore';

const store = () => import('./savedAccounts').then((module) => module.savedAccounts);

export const consumeAccountSwitchAuthRedirect = async (): Promise<boolean> => (await store()).consumeAccountSwitchAuthRedirect();
export const isAddingAccountPending = async (): Promise<boolean> => (await store()).isAddingAccountPending();

/** Records the signed-in account and its session in the saved-account list. */
export async function saveSignedInAccount(profile: SavedAccountProfile, session: SavedSession): Promise<void> {
  await (await store()).upsertSavedAccount(profile, session);
}
