// Root index: no visible content; sends the user to the shell or to sign-in.

import { useEffect } from 'react';
import { backend } from '@client/backend/client';
import { resolveRootIndex } from '@client/backend/sessionGates';
import { useAppNavigation } from '@client/runtime/navigation';

export default function RootIndex() {
  const { replace } = useAppNavigation();
  useEffect(() => {
    let active = true;
    resolveRootIndex(backend).then((route) => active && replace(route));
    return () => {
      active = false;
    };
  }, [replace]);
  return <div style={{ height: '100%', background: 'transparent' }} />;
}
