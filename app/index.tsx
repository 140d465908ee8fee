// Root index: no visible content; sends the user to the shell or to sign-in.

import { useEffect } from 'react';
import { hasStoredSession, loadBackend } from '@client/backend/loadBackend';
import { LOGIN_ROUTE, rootIndexTarget } from '@client/backend/sessionGates';
import { useAppNavigation } from '@client/runtime/navigation';
import { withCheckoutReturn } from '@client/economy/economyService';

export default function RootIndex() {
  const { replace } = useAppNavigation();
  useEffect(() => {
    if (!hasStoredSession()) {
      replace(LOGIN_ROUTE);
      return;
    }
    let active = true;
    void rootIndexTarget(loadBackend).then((route) => active && replace(withCheckoutReturn(route, window.location.href)));
    return () => {
      active = false;
    };
  }, [replace]);
  // Nothing rendered: the page shell's skeleton stays until the route it sends the user to renders.
  return null;
}
