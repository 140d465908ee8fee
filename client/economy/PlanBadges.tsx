// The owned guild plan (gem) and the account key tier (key) shown beside a user's name.

import { useEffect, useState } from 'react';
import type { SupabaseClient } from '@supabase/supabase-js';
import { backend } from '../backend/client';
import { getGuildPlanColor, normalizeGuildPlanKey, pickHighestOwnedGuildPlan } from '../servers/catalog';
import { useShellData } from '../shell/shellData';
import { getAccountTierColor, normalizeAccountTier } from './tokens';

/** The highest guild plan the user owns: the Backend's answer, else the user's own server list. */
export async function fetchOwnedGuildPlanForUser(
  client: SupabaseClient,
  userId: string,
  servers: ReadonlyArray<{ server_type?: unknown; my_role?: unknown; member_role?: unknown }>,
): Promise<string | null> {
  const { data, error } = await client.rpc('get_users_owned_guild_plans', { p_user_ids: [userId] });
  const row = !error && Array.isArray(data) ? (data as Array<{ user_id?: string; guild_plan?: string | null }>).find((r) => r.user_id === userId) : null;
  if (row?.guild_plan) return normalizeGuildPlanKey(row.guild_plan);
  const owned = servers.filter((s) => String(s.my_role ?? s.member_role ?? '').toLowerCase() === 'owner').map((s) => s.server_type);
  return pickHighestOwnedGuildPlan(owned);
}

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
