import { useEffect, useRef } from 'react';
import { getInitialLink } from '../authLinks';
import { runAuthCallback } from '../authFlows';
import { useAuthDeps } from '../services';
import { styles } from './authStyles';
import { useAuthRoute } from './routing';

/** Landing point of e-mail links; shows nothing while it installs the session. */
export function AuthCallbackScreen() {
  const route = useAuthRoute();
  const deps = useAuthDeps(route);
  const mode = route.param('mode');
  const type = route.param('type');
  const redirectTo = route.param('redirectTo');

  const lastRun = useRef<string | null>(null);

  useEffect(() => {
    const key = JSON.stringify([mode, type, redirectTo]);
    if (lastRun.current === key) return;
    lastRun.current = key;
    void runAuthCallback(deps, {
      pageAddress: typeof window !== 'undefined' ? window.location.href : '',
      initialLink: getInitialLink(),
      route: { mode, type, redirectTo },
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [mode, type, redirectTo]);

  return <div style={styles.blank} data-route="/auth/callback" />;
}
