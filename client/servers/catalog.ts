// Server types (guild tiers), categories, slow mode choices, upload limits and invite codes.

import { formatTokenUsd, groupTokens, hasLapsed } from '../economy/tokens';

export type GuildPlanKey = 'stone' | 'emerald' | 'ruby' | 'diamond';

/** Tokens per month of each paid guild tier; 1 token is 1 US cent. */
export const GUILD_PLAN_TOKEN_COSTS: Record<Exclude<GuildPlanKey, 'stone'>, number> = {
  emerald: 1000,
  ruby: 2500,
  diamond: 5000,
};

const GUILD_PLAN_ALIASES: Record<string, GuildPlanKey> = {
  community: 'stone',
  business_lite: 'emerald',
  business: 'ruby',
  business_pro: 'diamond',
};

const COMMON_PAID_FEATURES = ['No ads', 'Advanced admin controls', 'Priority support'];

export interface ServerType {
  key: GuildPlanKey;
  label: string;
  price: string;
  isPaid: boolean;
  description: string;
  features: string[];
}

/** "$10.00/mo · 1,000 tokens/mo" for a paid tier; "" for the free one or an unknown key. */
export function formatGuildPlanPriceLabel(key: string): string {
  const cost = GUILD_PLAN_TOKEN_COSTS[normalizeGuildPlanKey(key) as keyof typeof GUILD_PLAN_TOKEN_COSTS];
  if (!cost) return '';
  return `${formatTokenUsd(cost)}/mo · ${groupTokens(cost)} tokens/mo`;
}

function paidType(key: Exclude<GuildPlanKey, 'stone'>, label: string, fallback: string, description: string, features: string[]): ServerType {
  return {
    key,
    label,
    price: formatGuildPlanPriceLabel(key) || fallback,
    isPaid: true,
    description,
    features: [...COMMON_PAID_FEATURES, ...features],
  };
}

export const SERVER_TYPES: readonly ServerType[] = [
  { key: 'stone', label: 'Stone Guild Tier', price: 'Free', isPaid: false, description: 'The free plan for open and private servers.', features: ['25 MB uploads'] },
  paidType('emerald', 'Emerald Guild Tier', '1,000 tokens/mo', 'Creator monetization and upgraded server tools.', ['100 MB uploads']),
  paidType('ruby', 'Ruby Guild Tier', '2,500 tokens/mo', 'More power for established servers.', ['500 MB uploads', 'Enhanced analytics', 'Custom branding']),
  paidType('diamond', 'Diamond Guild Tier', '5,000 tokens/mo', 'Top-tier server controls and support.', [
    '1 GB uploads',
    'Enhanced analytics',
    'Custom branding',
    'Audit logs',
    'Advanced integrations',
  ]),
];

const GUILD_PLAN_RANK: Record<string, number> = { stone: 1, emerald: 2, ruby: 3, diamond: 4 };

const GUILD_PLAN_COLORS: Record<GuildPlanKey, string> = {
  stone: '#8B8B8B',
  emerald: '#3DDC97',
  ruby: '#FF5C7A',
  diamond: '#7DD3FC',
};

export function normalizeGuildPlanKey(value: unknown): string {
  const key = String(value ?? '').trim().toLowerCase();
  if (!key) return 'stone';
  return GUILD_PLAN_ALIASES[key] ?? key;
}

/** The type a server has paid for: an unpaid or lapsed paid type counts as the free one. */
export function billedServerType(
  server: { server_type?: unknown; billing_status?: unknown; plan_expires_at?: unknown } | null | undefined,
  now = Date.now(),
): string {
  if (server?.billing_status === 'pending' || hasLapsed(server?.plan_expires_at, now)) return 'stone';
  return normalizeGuildPlanKey(server?.server_type);
}

export function guildPlanRank(value: unknown): number {
  return GUILD_PLAN_RANK[normalizeGuildPlanKey(value)] ?? 1;
}

export function getGuildPlanColor(value: unknown): string {
  return GUILD_PLAN_COLORS[normalizeGuildPlanKey(value) as GuildPlanKey] ?? GUILD_PLAN_COLORS.stone;
}

/** The normalised key of highest rank (first of equal rank wins); null for an empty list. */
export function pickHighestOwnedGuildPlan(values: readonly unknown[]): string | null {
  let best: string | null = null;
  for (const value of values) {
    if (best === null || guildPlanRank(value) > guildPlanRank(best)) best = normalizeGuildPlanKey(value);
  }
  return best;
}

export const SERVER_CATEGORIES = [
  { key: 'gaming', label: 'Gaming', icon: '🎮' },
  { key: 'music', label: 'Music', icon: '🎵' },
  { key: 'education', label: 'Education', icon: '📚' },
  { key: 'tech', label: 'Tech', icon: '💻' },
  { key: 'art', label: 'Art & Design', icon: '🎨' },
  { key: 'sports', label: 'Sports', icon: '⚽' },
  { key: 'business', label: 'Business', icon: '💼' },
  { key: 'lifestyle', label: 'Lifestyle', icon: '🌿' },
  { key: 'science', label: 'Science', icon: '🔬' },
  { key: 'politics', label: 'Politics', icon: '🏛' },
  { key: 'finance', label: 'Finance', icon: '📈' },
  { key: 'other', label: 'Other', icon: '✨' },
] as const;

export type ServerCategoryKey = (typeof SERVER_CATEGORIES)[number]['key'];

export const EXPLORE_CATEGORIES = [{ key: 'all', label: 'All', icon: '🌐' }, ...SERVER_CATEGORIES] as const;

export function categoryLabel(key: string | null | undefined): string | null {
  return SERVER_CATEGORIES.find((c) => c.key === key)?.label ?? null;
}

export const SLOW_MODE_OPTIONS = [
  { value: 5, label: '5s' },
  { value: 10, label: '10s' },
  { value: 30, label: '30s' },
  { value: 60, label: '60s' },
] as const;
export const DEFAULT_SLOW_MODE_SECONDS = 10;

const MIB = 1_048_576;
const GIB = 1_073_741_824;

const UPLOAD_LIMITS: Record<string, number> = {
  stone: 25 * MIB,
  community: 25 * MIB,
  emerald: 100 * MIB,
  business_lite: 100 * MIB,
  ruby: 500 * MIB,
  business: 500 * MIB,
  diamond: GIB,
  business_pro: GIB,
};

export function getServerTypeUploadLimitBytes(serverType: unknown): number {
  return UPLOAD_LIMITS[String(serverType ?? '').toLowerCase()] ?? UPLOAD_LIMITS.stone;
}

export function formatUploadLimit(bytes: number): string {
  return bytes >= GIB ? `${Math.round(bytes / GIB)} GB` : `${Math.round(bytes / MIB)} MB`;
}

export function getServerUploadLimitOptions(serverType: unknown): Array<{ value: number; label: string }> {
  const limit = getServerTypeUploadLimitBytes(serverType);
  return [25, 100, 500, 1024]
    .map((mib) => mib * MIB)
    .filter((bytes) => bytes <= limit)
    .map((bytes) => ({ value: bytes, label: formatUploadLimit(bytes) }));
}

export const INVITE_CODE_ALPHABET = 'ABCDEFGHJKMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789';

/** 8 characters drawn uniformly from the alphabet (rejection sampling over random bytes). */
export function generateInviteCode(random: (count: number) => Uint8Array = (count) => crypto.getRandomValues(new Uint8Array(count))): string {
  const n = INVITE_CODE_ALPHABET.length;
  const limit = 256 - (256 % n);
  let code = '';
  while (code.length < 8) {
    for (const byte of random(16)) {
      if (byte < limit && code.length < 8) code += INVITE_CODE_ALPHABET[byte % n];
    }
  }
  return code;
}
