// Membership tiers of a server: loading, saving with their role, deleting.

import type { SupabaseClient } from '@supabase/supabase-js';
import { getServerTypeUploadLimitBytes, normalizeGuildPlanKey, pickHighestOwnedGuildPlan } from '../servers/catalog';

export interface MembershipTier {
  id: number;
  server_id: number;
  name: string;
  price: number | null;
  price_tokens: number | null;
  description: string | null;
  role_id: number | null;
  position: number;
  upload_limit_bytes: number | null;
}

export const TIER_COLUMNS = 'id, server_id, name, price, price_tokens, description, role_id, position, upload_limit_bytes';

/** A tier's monthly price: the rounded `price_tokens`, else `price`, at least 0. */
export function tierPrice(tier: Pick<MembershipTier, 'price' | 'price_tokens'>): number {
  const raw = Number(tier.price_tokens ?? tier.price ?? 0);
  return Number.isFinite(raw) ? Math.max(0, Math.round(raw)) : 0;
}

/** The upload limit a tier grants now: its own (or, unset, the cap) within the server's current plan cap. */
export function tierUploadLimit(tier: Pick<MembershipTier, 'upload_limit_bytes'>, cap: number): number {
  const own = Number(tier.upload_limit_bytes);
  return Number.isFinite(own) && own > 0 ? Math.min(own, cap) : cap;
}

/** The tier id of the address: a positive whole number, else none. */
export function parseTierId(value: string | undefined): number | null {
  return value && /^[1-9]\d{0,15}$/.test(value) && Number.isSafeInteger(Number(value)) ? Number(value) : null;
}

/** The address's price, rounded and at least 0. */
export function parseRoutePrice(value: string | undefined): number {
  const n = Number(value);
  return value && Number.isFinite(n) ? Math.max(0, Math.round(n)) : 0;
}

export async function loadServerTiers(client: SupabaseClient, serverId: number): Promise<MembershipTier[]> {
  const { data, error } = await client.from('subscription_tiers').select(TIER_COLUMNS).eq('server_id', serverId).order('position').order('created_at');
  if (error) {
    console.error('Failed to load server tiers', error);
    return [];
  }
  return (data ?? []) as MembershipTier[];
}

/** Whether the server sells memberships: the procedure's answer or a non-empty tier list. */
export async function loadServerMemberships(client: SupabaseClient, serverId: number): Promise<{ tiers: MembershipTier[]; sells: boolean }> {
  const [tiers, has] = await Promise.all([loadServerTiers(client, serverId), client.rpc('server_has_guild_membership_tiers', { p_server_id: serverId })]);
  if (has.error) console.error('Failed to check server membership tiers', has.error);
  return { tiers, sells: tiers.length > 0 || (!has.error && has.data === true) };
}

export interface TierDraft {
  id?: number;
  name: string;
  price: string;
  description: string;
  roleId: number | null;
  uploadLimit: number;
}

/** Checks a draft; answers the error text or null. */
export function tierDraftError(draft: TierDraft): string | null {
  if (!draft.name.trim()) return 'Tier name required.';
  const price = Math.round(Number(draft.price));
  if (!Number.isFinite(price) || price <= 0) return 'Tier price must be greater than 0 tokens.';
  return null;
}

/** Saves a tier and its role (renamed, or created when none is chosen); answers an error text or null. */
export async function saveTier(client: SupabaseClient, serverId: number, serverType: unknown, draft: TierDraft, position: number): Promise<string | null> {
  const problem = tierDraftError(draft);
  if (problem) return problem;
  const name = draft.name.trim();
  const price = Math.round(Number(draft.price));
  const limit = Math.min(draft.uploadLimit, getServerTypeUploadLimitBytes(serverType));
  let roleId = draft.roleId;
  if (roleId) {
    const { error } = await client.from('server_roles').update({ name, upload_limit_bytes: limit }).eq('id', roleId);
    if (error) return error.message || 'Failed to save tier.';
  } else {
    const { data, error } = await client
      .from('server_roles')
      .insert({ server_id: serverId, name, color: '#FF6B00', permissions: {}, upload_limit_bytes: limit, position: 5 })
      .select('id')
      .single();
    if (error || !data) return error?.message || 'Failed to save tier.';
    roleId = Number(data.id);
  }
  const row = { name, price, price_tokens: price, description: draft.description.trim() || null, role_id: roleId, upload_limit_bytes: limit };
  const { error } = draft.id
    ? await client.from('subscription_tiers').update(row).eq('id', draft.id)
    : await client.from('subscription_tiers').insert({ ...row, server_id: serverId, position });
  return error ? error.message || 'Failed to save tier.' : null;
}

export const MEMBERSHIP_NAV_MUTED_COLOR = '#4A4A4A';

/** Whether a server sells memberships from what the client already holds. */
export function serverOffersGuildMemberships(
  server: { monetization_enabled?: unknown; subscription_price?: unknown; price?: unknown } | null | undefined,
  tiers: readonly unknown[],
  channels: ReadonlyArray<{ tier_id?: unknown }>,
): boolean {
  if (tiers.length > 0) return true;
  if (channels.some((c) => Number(c.tier_id) > 0)) return true;
  if (server?.monetization_enabled === true) return true;
  const price = server?.subscription_price ?? server?.price;
  return typeof price === 'number' && price > 0 && server?.monetization_enabled !== false;
}

export interface EconomyControls {
  guildTier: boolean;
  membership: 'hidden' | 'enabled' | 'disabled';
}

/** Which economy controls a server shows to the user. */
export function economyControls(input: { role: string | null; previewing: boolean; canManageMessages: boolean; sells: boolean }): EconomyControls {
  const role = (input.role ?? '').trim().toLowerCase().replace(/^moderator$/, 'mod');
  const owner = !input.previewing && role === 'owner';
  const moderator = owner || role === 'admin' || role === 'mod' || input.canManageMessages;
  const showMembership = input.sells && !owner && (input.previewing || !moderator);
  return { guildTier: owner, membership: showMembership ? (input.previewing ? 'disabled' : 'enabled') : 'hidden' };
}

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
