// The owned guild plan (gem) and the account key tier (key) shown beside a user's name.

import { useEffect, useState } from 'react';
import { backend } from '../backend/client';
import { getGuildPlanColor } from '../servers/catalog';
import { fetchOwnedGuildPlanForUser } from './membershipService';
import { useShellData } from '../shell/shellData';
import { getAccountTierColor, normalizeAccountTier } from './tokens';

export function GuildPlanBadge({ plan, size = 14 }: { plan: string; size?: number }) {
  return <span role="img" aria-label={`${plan} guild tier`} style={{ color: getGuildPlanColor(plan), fontSize: size, lineHeight: 1 }}>◆</span>;
}

export function AccountKeyBadge({ tier, size = 14 }: { tier: unknown; size?: number }) {
  const key = normalizeAccountTier(tier);
  return <span role="img" aria-label={`${key} account`} style={{ color: getAccountTierColor(key), fontSize: size, lineHeight: 1 }}>⚷</span>;
}

/** The current user's badges, recomputed when the user or the server list changes. */
export function OwnPlanBadges({ userId, tier }: { userId: string | null | undefined; tier: unknown }) {
  const { servers } = useShellData();
  const [plan, setPlan] = useState<string | null>(null);
  useEffect(() => {
    let active = true;
    if (!userId) setPlan(null);
    else void fetchOwnedGuildPlanForUser(backend, userId, servers as never).then((p) => active && setPlan(p));
    return () => {
      active = false;
    };
  }, [userId, servers]);
  return (
    <span data-plan-badges style={{ display: 'inline-flex', gap: 6, alignItems: 'center', padding: '4px 10px' }}>
      {plan ? <GuildPlanBadge plan={plan} /> : null}
      <AccountKeyBadge tier={tier} />
    </span>
  );
}
