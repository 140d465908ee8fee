// The device's saved-account store over the runtime's secure and preference stores.

import { preferenceStorage } from '../runtime/preferenceStorage';
import { secureStorage } from '../runtime/secureStorage';
import { createSavedAccountStore } from './savedAccountStore';

export const savedAccounts = createSavedAccountStore({ secureStorage, preferenceStorage });

export const {
  loadSavedAccounts,
  saveSavedAccounts,
  upsertSavedAccount,
  repairSavedAccountSession,
  removeSavedAccount,
  clearSavedAccountSession,
  markAccountSwitchAuthRedirect,
  consumeAccountSwitchAuthRedirect,
  markAddingAccount,
  consumeAddingAccount,
  isAddingAccountPending,
  markFreshLoginHome,
} = savedAccounts;

export { getSavedAccountIdentifier, getSavedAccountLabel, sortSavedAccounts } from './savedAccountStore';
export type { SavedAccount, SavedSession } from './savedAccountStore';
