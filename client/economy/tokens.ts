// Token arithmetic and formatting shared by every price, the key tiers and the token packs.

export const TOKEN_LABEL = 'tokens';
/** One token is one US cent. */
export const TOKEN_USD_CENTS = 1;
/** The platform's share of membership sales, in basis points. */
export const PLATFORM_FEE_BPS = 1000;
export const CUSTOM_TOKEN_PACK = 'custom_token_pack';
export const CUSTOM_TOKENS_MIN = 100;
export const CUSTOM_TOKENS_MAX = 100_000;

export type AccountTierKey = 'bronze' | 'silver' | 'gold' | 'platinum';

export interface AccountTier {
  key: AccountTierKey;
  label: string;
  price: string | null;
  tokenCost: number | null;
  color: string;
  accent: string;
  features: string[];
}

export const ACCOUNT_TIERS: readonly AccountTier[] = [
  { key: 'bronze', label: 'Bronze Key Tier', price: null, tokenCost: null, color: '#CD7F32', accent: '#9A5A24',
    features: ['Core Halvane access', '25 MB uploads', 'Standard quality key'] },
  { key: 'silver', label: 'Silver Key Tier', price: '100 tokens/mo', tokenCost: 100, color: '#B8C4CC', accent: '#9EAAB3',
    features: ['No ads', '100 MB uploads', 'Standard quality'] },
  { key: 'gold', label: 'Gold Key Tier', price: '500 tokens/mo', tokenCost: 500, color: '#F5C842', accent: '#D4A800',
    features: ['No ads', '500 MB uploads', 'HD video', 'Premium themes', 'Custom chat background', 'Advanced appearance controls'] },
  { key: 'platinum', label: 'Platinum Key Tier', price: '1,000 tokens/mo', tokenCost: 1000, color: '#A78BFA', accent: '#7C3AED',
    features: ['No ads', '1 GB uploads', 'HD video', 'Native Frosted and Clear themes', 'Video backgrounds', 'Custom panel colors', 'Accent glow', 'Priority support'] },
];

const UPLOAD_LIMITS: Record<AccountTierKey, number> = {
  bronze: 26_214_400,
  silver: 104_857_600,
  gold: 524_288_000,
  platinum: 1_073_741_824,
};

/** The key tier of a user row's `tier`: empty, "free" or unknown read as bronze. */
export function normalizeAccountTier(tier: unknown): AccountTierKey {
  const key = String(tier ?? '').trim().toLowerCase();
  return key in UPLOAD_LIMITS ? (key as AccountTierKey) : 'bronze';
}

/** A date column that has passed; absent or unreadable counts as not lapsed. */
export function hasLapsed(at: unknown, now = Date.now()): boolean {
  if (typeof at !== 'string' || !at) return false;
  const t = Date.parse(at);
  return Number.isFinite(t) && t <= now;
}

/** The key tier a user row holds now: a tier whose paid month has run out counts as bronze until the Backend clears it. */
export function liveAccountTier(user: { tier?: unknown; tier_expires_at?: unknown } | null | undefined, now = Date.now()): AccountTierKey {
  return hasLapsed(user?.tier_expires_at, now) ? 'bronze' : normalizeAccountTier(user?.tier);
}

export function getAccountTierUploadLimitBytes(tier: unknown): number {
  return UPLOAD_LIMITS[normalizeAccountTier(tier)];
}

export function getAccountTierColor(tier: unknown): string {
  const key = normalizeAccountTier(tier);
  return ACCOUNT_TIERS.find((t) => t.key === key)!.color;
}

export interface TokenPack {
  key: string;
  label: string;
  price: string;
  quantity: number;
}

export const TOKEN_PACKS: readonly TokenPack[] = [
  { key: 'token_pack_100', label: '100 Tokens', price: '$1.00', quantity: 100 },
  { key: 'token_pack_500', label: '500 Tokens', price: '$5.00', quantity: 500 },
  { key: 'token_pack_2500', label: '2,500 Tokens', price: '$25.00', quantity: 2500 },
];

const isPositive = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n) && n > 0;

/** A whole number grouped in thousands by the user's locale. */
export function groupTokens(n: unknown): string {
  const whole = typeof n === 'number' && Number.isFinite(n) ? Math.max(0, Math.round(n)) : 0;
  return whole.toLocaleString(undefined, { maximumFractionDigits: 0 });
}

export function formatTokens(n: unknown): string {
  return `${groupTokens(n)} ${TOKEN_LABEL}`;
}

export function tokensToUsdCents(t: unknown): number {
  return isPositive(t) ? Math.round(t * TOKEN_USD_CENTS) : 0;
}

export function centsToTokens(c: unknown): number {
  return isPositive(c) ? Math.round(c / TOKEN_USD_CENTS) : 0;
}

export function formatTokenUsd(t: unknown): string {
  return `$${(tokensToUsdCents(t) / 100).toFixed(2)}`;
}

export function monthlyTokenLabel(t: unknown): string {
  return `${formatTokens(t)}/mo`;
}

export interface CreatorSplit {
  grossTokens: number;
  platformFeeTokens: number;
  creatorNetTokens: number;
}

/** The platform fee is rounded up: 499 tokens give a fee of 50 and a creator share of 449. */
export function calculateCreatorSplit(t: unknown): CreatorSplit {
  const grossTokens = typeof t === 'number' && Number.isFinite(t) ? Math.max(0, Math.round(t)) : 0;
  const platformFeeTokens = Math.ceil((grossTokens * PLATFORM_FEE_BPS) / 10_000);
  return { grossTokens, platformFeeTokens, creatorNetTokens: Math.max(0, grossTokens - platformFeeTokens) };
}

/** A user row's balance: `token_balance`, else the older `key_credit_balance`, else 0. */
export function readTokenBalance(user: { token_balance?: unknown; key_credit_balance?: unknown } | null | undefined): number {
  for (const v of [user?.token_balance, user?.key_credit_balance]) {
    if (typeof v === 'number' && Number.isFinite(v)) return v;
  }
  return 0;
}

/** Whether a custom pack amount may be bought from the Shop. */
export function isCustomTokenAmount(n: number): boolean {
  return Number.isInteger(n) && n >= CUSTOM_TOKENS_MIN && n <= CUSTOM_TOKENS_MAX;
}
