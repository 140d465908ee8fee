// Sign-in group gate: shown without a session, during a password recovery or while an account is being added.

import { Suspense, useEffect, useState } from 'react';
import { Outlet } from 'react-router';
import { hasStoredSession, loadBackend } from '@client/backend/loadBackend';
import { resolveAuthGate } from '@client/backend/sessionGates';
import { useAppNavigation, useRouteSegments } from '@client/runtime/navigation';

export default function AuthGroupLayout() {
  const { replace } = useAppNavigation();
  const segments = useRouteSegments();
  const screen = segments[segments.length - 1] ?? '';
  const segmentsKey = segments.join('/');
  // Without a stored session the gate shows its stack at once.
  const [showing, setShowing] = useState(() => !hasStoredSession());

  useEffect(() => {
    if (!hasStoredSession()) {
      setShowing(true);
      return;
    }
    let active = true;
    void resolveAuthGate(loadBackend, screen).then((decision) => {
      if (!active) return;
      if (decision.kind === 'show') setShowing(true);
      else replace(decision.to);
    });
    return () => {
      active = false;
    };
    // Decided again on every change of the route segments.
  }, [segmentsKey, screen, replace]);

  if (!showing) return null;
  return (
    <div data-halvane-stack="auth" style={{ height: '100%', background: 'transparent' }}>
      <Suspense fallback={null}>
          <Outlet />
        </Suspense>
    </div>
  );
}
