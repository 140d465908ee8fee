// Binds the account flows and the saved-account store to the runtime's stores, dialogs and Backend client.

import { useMemo } from 'react';
import { loadBackend } from '../backend/loadBackend';
import { PRIVACY_URL, TERMS_URL } from '../runtime/config';
import { showAlert } from '../runtime/dialogs';
import { tabStorage } from '../runtime/tabStorage';
import { endAccountScope } from '../runtime/accountScope';
import { clearAllLocalMlsInMemoryState, clearAllLocalMlsRuntimeState, getLocalMlsDeviceAccessState } from '../crypto/deviceGate';
import { ACCOUNT_SWITCH_WAIT_MS, accountSwitchBackend, type AccountSwitchDeps } from './accountSwitch';
import type { AuthFlowDeps } from './authFlows';
import { savedAccounts } from './savedAccounts';
import type { AuthRoute } from './screens/routing';

export function useAuthDeps(route: Pick<AuthRoute, 'replace'>): AuthFlowDeps {
  return useMemo(
    () => ({ getBackend: loadBackend, showAlert, replace: route.replace, savedAccounts, tabStorage, log: console }),
    [route.replace],
  );
}

export function openLegalPage(which: 'terms' | 'privacy'): void {
  const address = which === 'terms' ? TERMS_URL : PRIVACY_URL;
  let opened: Window | null = null;
  try {
    opened = window.open(address, '_blank');
  } catch {
    opened = null;
  }
  if (!opened) {
    showAlert('Unable to open link', 'Please try again in a moment.');
    return;
  }
  try {
    opened.opener = null;
  } catch {
    // cross-origin window: nothing to detach
  }
}

/** The switch sequences over the page's Backend, store and device checks; the screen bounds its waits. */
export function accountSwitchDeps(bounded: boolean): AccountSwitchDeps {
  return {
    backend: accountSwitchBackend(loadBackend),
    store: savedAccounts,
    device: {
      accessState: getLocalMlsDeviceAccessState,
      clearRuntime: clearAllLocalMlsRuntimeState,
      clearInMemory: clearAllLocalMlsInMemoryState,
    },
    closeAccountData: endAccountScope,
    waitMs: bounded ? ACCOUNT_SWITCH_WAIT_MS : null,
  };
}
