// The selected server's membership tiers and whether it sells memberships, reloaded when the server changes.

import { useCallback, useEffect, useState } from 'react';
import { backend } from '../backend/client';
import { loadServerMemberships, type MembershipTier } from './membershipService';

export function useServerMemberships(serverId: number | null) {
  const [state, setState] = useState<{ tiers: MembershipTier[]; sells: boolean }>({ tiers: [], sells: false });
  const reload = useCallback(async () => {
    if (!serverId) {
      setState({ tiers: [], sells: false });
      return;
    }
    setState(await loadServerMemberships(backend, serverId));
  }, [serverId]);
  useEffect(() => {
    let active = true;
    if (!serverId) setState({ tiers: [], sells: false });
    else void loadServerMemberships(backend, serverId).then((s) => active && setState(s));
    return () => {
      active = false;
    };
  }, [serverId]);
  return { ...state, reload };
}
