// Which themes and appearance options a user may pick: key-tier gates and desktop-host-only choices.

import { isDesktopHostRuntime } from '../runtime/host';
import {
  BACKGROUND_OPTIONS,
  FONT_OPTIONS,
  MOTION_OPTIONS,
  PANEL_COLOR_OPTIONS,
  PANEL_OPACITY_OPTIONS,
  getThemeMeta,
  type CatalogOption,
  type ThemeTier,
} from './catalog';

export const PREMIUM_THEME_GATE_ENABLED = true;

export type GateTier = 'free' | 'silver' | 'gold' | 'platinum';

const TIER_RANK: Record<GateTier, number> = { free: 0, silver: 1, gold: 2, platinum: 3 };

const TIER_ALIASES: Record<string, GateTier> = {
  silver: 'silver',
  emerald: 'silver',
  business_lite: 'silver',
  gold: 'gold',
  ruby: 'gold',
  business: 'gold',
  platinum: 'platinum',
  diamond: 'platinum',
  business_pro: 'platinum',
};

/** The gate tier of a key tier text (trimmed, any case; empty is bronze, which is free). */
export function mapThemeTier(tier: unknown): GateTier {
  const key = typeof tier === 'string' ? tier.trim().toLowerCase() : '';
  return TIER_ALIASES[key || 'bronze'] ?? 'free';
}

export function hasThemeTier(tier: unknown, needed: GateTier): boolean {
  if (!PREMIUM_THEME_GATE_ENABLED) return true;
  return TIER_RANK[mapThemeTier(tier)] >= TIER_RANK[needed];
}

const OPEN_THEMES = new Set(['default', 'dark', 'light', 'custom']);

export function canAccessTheme(id: string, tier: unknown, inHost = isDesktopHostRuntime()): boolean {
  if (OPEN_THEMES.has(id)) return true;
  const meta = getThemeMeta(id);
  if (meta?.desktopOnly && !inHost) return false;
  return hasThemeTier(tier, meta?.tier ?? 'gold');
}

export interface GateRefusal {
  title: string;
  message: string;
}

/** The alert of a refused theme choice, or null when the theme may be chosen. */
export function themeRefusal(id: string, tier: unknown, inHost = isDesktopHostRuntime()): GateRefusal | null {
  if (canAccessTheme(id, tier, inHost)) return null;
  const meta = getThemeMeta(id);
  if (meta?.desktopOnly && !inHost) return { title: 'Desktop Only', message: 'This theme is currently available on the desktop app only.' };
  return { title: 'Premium Theme', message: `This theme unlocks on ${meta?.tier === 'platinum' ? 'platinum' : 'gold'}.` };
}

/** An option is locked when it needs the host outside it, or a tier the user has not reached. */
export function isOptionLocked(option: Pick<CatalogOption, 'tier' | 'desktopOnly'>, tier: unknown, inHost = isDesktopHostRuntime()): boolean {
  if (option.desktopOnly && !inHost) return true;
  return option.tier ? !hasThemeTier(tier, option.tier) : false;
}

/** Option catalogues by appearance field, for judging a single change. */
export const GATED_OPTIONS: Readonly<Record<string, readonly CatalogOption[]>> = {
  backgroundId: BACKGROUND_OPTIONS,
  panelColorId: PANEL_COLOR_OPTIONS,
  panelOpacityId: PANEL_OPACITY_OPTIONS,
  motionId: MOTION_OPTIONS,
  fontId: FONT_OPTIONS,
};

/** The badge text of a tier: personal names in the user's settings, guild names in a server's section. */
export function tierBadgeText(tier: ThemeTier | undefined, title: string): string {
  const server = /server/i.test(title);
  if (tier === 'platinum') return server ? 'Diamond' : 'Platinum';
  if (tier === 'gold' || tier === undefined) return server ? 'Ruby' : 'Gold';
  return server ? 'Stone' : 'Free';
}
