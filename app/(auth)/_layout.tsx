// Sign-in group gate: shown without a session, during a password recovery or while an account is being added.

import { useEffect, useState } from 'react';
import { Outlet } from 'react-router';
import { backend } from '@client/backend/client';
import { decideAuthGate, readAuthGateInput } from '@client/backend/sessionGates';
import { useAppNavigation, useRouteSegments } from '@client/runtime/navigation';

export default function AuthGroupLayout() {
  const { replace } = useAppNavigation();
  const segments = useRouteSegments();
  const screen = segments[segments.length - 1] ?? '';
  const [showing, setShowing] = useState(false);

  useEffect(() => {
    let active = true;
    readAuthGateInput(backend, screen).then((input) => {
      if (!active) return;
      const decision = decideAuthGate(input);
      if (decision.kind === 'show') setShowing(true);
      else replace(decision.to);
    });
    return () => {
      active = false;
    };
  }, [screen, replace]);

  if (!showing) return null;
  return (
    <div data-halvane-stack="auth" style={{ height: '100%', background: 'transparent' }}>
      <Outlet />
    </div>
  );
}
