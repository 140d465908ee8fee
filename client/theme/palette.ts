// Resolution of a theme id and an appearance record into the palette and page background.

import {
  ACCENT_SETS,
  DEFAULT_APPEARANCE_PREFERENCES,
  MONO_FONT_FAMILY,
  PANEL_COLOR_OPTIONS,
  PANEL_OPACITY_OPTIONS,
  SYSTEM_FONT_FAMILY,
  TEXT_COLOR_OPTIONS,
  THEME_BASES,
  normalizeAppThemeId,
  type AppearancePreferences,
} from './catalog';
import { MOBILE_BREAKPOINT } from '../runtime/mobileChrome';

export interface GlassPalette {
  surface: string;
  card: string;
  elevated: string;
  input: string;
  tint: string;
  border: string;
  borderStrong: string;
  divider: string;
}

export interface ResolvedThemePalette {
  glass: GlassPalette;
  accent: string;
  accentDim: string;
  accentBorder: string;
  accentSecondary: string;
  accentSecondaryDim: string;
  accentSecondaryBorder: string;
  danger: string;
  headerText: string;
  text: string;
  subtext: string;
  textMuted: string;
  textFaint: string;
  success: string;
  fontFamily: string;
  animationPreset: string;
  appBackground: string;
}

const STRING_FIELDS = [
  'backgroundId', 'panelColorId', 'panelOpacityId', 'accentId', 'secondaryAccentId',
  'headerTextId', 'textId', 'subtextId', 'fontId', 'motionId',
] as const;
const URL_FIELDS = ['customBackgroundDesktopUrl', 'customBackgroundMobileUrl'] as const;
const BOOLEAN_FIELDS = ['syncThemeAcrossDevices', 'showThemeOnProfile', 'overrideAccountProfileAppearance'] as const;

/** Completes a possibly partial or older record with the defaults. */
export function normalizeAppearancePreferences(record: unknown): AppearancePreferences {
  const result: AppearancePreferences = { ...DEFAULT_APPEARANCE_PREFERENCES };
  if (typeof record !== 'object' || record === null || Array.isArray(record)) return result;
  const input = record as Record<string, unknown>;
  for (const field of STRING_FIELDS) {
    if (typeof input[field] === 'string') result[field] = input[field] as string;
  }
  for (const field of URL_FIELDS) {
    if (typeof input[field] === 'string' || input[field] === null) result[field] = input[field] as string | null;
  }
  for (const field of BOOLEAN_FIELDS) {
    if (typeof input[field] === 'boolean') result[field] = input[field] as boolean;
  }
  // Older records knew one text colour only.
  if (!('headerTextId' in input) && !('subtextId' in input) && typeof input.textId === 'string') {
    result.headerTextId = input.textId;
    result.subtextId = input.textId;
  }
  return result;
}

/** A server's appearance never carries the personal switches. */
export function normalizeServerAppearancePreferences(record: unknown): AppearancePreferences {
  return {
    ...normalizeAppearancePreferences(record),
    syncThemeAcrossDevices: false,
    showThemeOnProfile: false,
    overrideAccountProfileAppearance: false,
  };
}

function roundAlpha(alpha: number): number {
  return Math.round(Math.min(1, Math.max(0, alpha)) * 10000) / 10000;
}

function rgba([r, g, b]: readonly [number, number, number], alpha: number): string {
  return `rgba(${r},${g},${b},${roundAlpha(alpha)})`;
}

function textColor(id: string, fallback: string): string {
  return (TEXT_COLOR_OPTIONS.find((option) => option.id === id) ?? TEXT_COLOR_OPTIONS.find((option) => option.id === fallback))!.color!;
}

export function getResolvedThemePalette(theme: unknown, record: unknown): ResolvedThemePalette {
  const themeId = normalizeAppThemeId(theme);
  const prefs = normalizeAppearancePreferences(record);
  const base = THEME_BASES[themeId] ?? THEME_BASES.default;
  const accent = ACCENT_SETS[prefs.accentId] ?? ACCENT_SETS.orange;
  const secondary = ACCENT_SETS[prefs.secondaryAccentId] ?? ACCENT_SETS[prefs.accentId] ?? ACCENT_SETS.gold;
  const subtext = textColor(prefs.subtextId, 'faint');
  const panel = (PANEL_COLOR_OPTIONS.find((option) => option.id === prefs.panelColorId) ?? PANEL_COLOR_OPTIONS[0]).rgb;
  const opacity = (PANEL_OPACITY_OPTIONS.find((option) => option.id === prefs.panelOpacityId) ??
    PANEL_OPACITY_OPTIONS.find((option) => option.id === 'high')!).opacity;

  const fills = base.fills ?? {
    surface: rgba(panel, opacity),
    card: rgba(panel, Math.min(0.96, opacity + 0.03)),
    elevated: rgba(panel, Math.min(0.98, opacity + 0.12)),
    input: rgba(panel, Math.min(0.96, opacity + 0.06)),
  };

  return {
    glass: { ...fills, tint: accent.accentDim, border: base.border, borderStrong: base.borderStrong, divider: base.divider },
    accent: accent.accent,
    accentDim: accent.accentDim,
    accentBorder: accent.accentBorder,
    accentSecondary: secondary.accent,
    accentSecondaryDim: secondary.accentDim,
    accentSecondaryBorder: secondary.accentBorder,
    danger: base.danger,
    headerText: textColor(prefs.headerTextId, 'bright'),
    text: textColor(prefs.textId, 'default'),
    subtext,
    textMuted: subtext,
    textFaint: subtext,
    success: accent.success,
    fontFamily: prefs.fontId === 'mono' ? MONO_FONT_FAMILY : SYSTEM_FONT_FAMILY,
    animationPreset: prefs.motionId,
    appBackground: base.appBackground,
  };
}

export function getThemeAnimationPreset(_theme: unknown, record: unknown): string {
  return normalizeAppearancePreferences(record).motionId;
}

/** A mobile viewport is one whose smaller side is under 768 px. */
export function isMobileWebViewport(width?: number, height?: number): boolean {
  const w = width ?? (typeof window === 'undefined' ? Infinity : window.innerWidth);
  const h = height ?? (typeof window === 'undefined' ? Infinity : window.innerHeight);
  return Math.min(w, h) < MOBILE_BREAKPOINT;
}

export function getPreferredCustomBackgroundUrl(record: unknown, mobile = isMobileWebViewport()): string | null {
  const prefs = normalizeAppearancePreferences(record);
  const desktop = prefs.customBackgroundDesktopUrl || null;
  const phone = prefs.customBackgroundMobileUrl || null;
  return mobile ? phone ?? desktop : desktop ?? phone;
}

const BACKGROUND_COLORS: Readonly<Record<string, string>> = {
  custom_image: '#050505',
  black: '#050505',
  light: '#F3F5F7',
  synthwave: '#09071A',
  terminal: '#000000',
  slate: '#151A20',
  midnight: '#090D18',
  charcoal: '#111111',
};

export function getPageBackgroundColor(theme: unknown, record: unknown): string {
  const themeId = normalizeAppThemeId(theme);
  const prefs = normalizeAppearancePreferences(record);
  const byBackground = BACKGROUND_COLORS[prefs.backgroundId];
  if (byBackground) return byBackground;
  if (themeId === 'synthwave') return '#09071A';
  if (themeId === 'hakerman') return '#000000';
  return '#0A0A0A';
}

export interface PageBackground {
  color: string;
  layers: string;
  sizes: string;
}

export interface PageBackgroundContext {
  isDesktopHost: boolean;
  isMobile: boolean;
}

function cssUrl(address: string): string {
  return `url("${address.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}")`;
}

function overlay(colour: string): string {
  return `linear-gradient(${colour}, ${colour})`;
}

export function getPageBackground(theme: unknown, record: unknown, context: PageBackgroundContext): PageBackground {
  const themeId = normalizeAppThemeId(theme);
  const prefs = normalizeAppearancePreferences(record);
  const bg = prefs.backgroundId;
  const color = getPageBackgroundColor(themeId, prefs);

  if (context.isDesktopHost && (themeId === 'native_frosted' || themeId === 'clear' || bg === 'frosted' || bg === 'clear')) {
    return { color, layers: 'transparent', sizes: 'auto' };
  }
  const custom = bg === 'custom_image' ? getPreferredCustomBackgroundUrl(prefs, context.isMobile) : null;
  if (custom) {
    return { color, layers: `${overlay('rgba(0,0,0,0.42)')}, ${cssUrl(custom)}, ${color}`, sizes: 'auto, cover, auto' };
  }
  if (bg === 'synthwave' || themeId === 'synthwave') {
    return {
      color,
      layers: `${overlay('rgba(4,2,18,0.34)')}, url("/backgrounds/synthwave-background.png"), ${color}`,
      sizes: 'auto, cover, auto',
    };
  }
  if (bg === 'terminal' || themeId === 'hakerman') {
    const line = 'rgba(0,255,102,0.12)';
    return {
      color,
      layers: `${overlay('rgba(0,0,0,0.72)')}, linear-gradient(${line} 1px, transparent 1px), linear-gradient(90deg, ${line} 1px, transparent 1px), ${color}`,
      sizes: 'auto, 42px 42px, 42px 42px, auto',
    };
  }
  if (bg === 'cobblestone' || bg === 'frosted' || bg === 'clear') {
    if (context.isMobile) {
      return {
        color,
        layers: `linear-gradient(180deg, rgba(255,107,0,0.08) 0px, transparent 420px), linear-gradient(rgba(10,10,10,0.62), rgba(10,10,10,0.84)), url("/backgrounds/cobblestone.jpg"), ${color}`,
        sizes: 'auto, auto, min(680px, 100vw) auto, auto',
      };
    }
    return { color, layers: `${overlay('rgba(0,0,0,0.48)')}, url("/backgrounds/cobblestone.jpg"), ${color}`, sizes: 'auto, cover, auto' };
  }
  return { color, layers: color, sizes: 'auto' };
}

export const DEFAULT_MOBILE_PANEL_BORDER_COLOR = 'rgba(255, 107, 0, 0.55)';

const FIXED_MOBILE_BORDERS: Readonly<Record<string, string>> = {
  custom_image: DEFAULT_MOBILE_PANEL_BORDER_COLOR,
  synthwave: 'rgba(255, 79, 163, 0.5)',
  terminal: 'rgba(0, 255, 102, 0.38)',
  light: 'rgba(18, 27, 38, 0.28)',
};

export function getMobilePanelBorderColor(backgroundId: string, theme: unknown): string {
  const fixed = FIXED_MOBILE_BORDERS[backgroundId];
  if (fixed) return fixed;
  const color = getPageBackgroundColor(theme, { ...DEFAULT_APPEARANCE_PREFERENCES, backgroundId });
  const match = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(color);
  if (!match) return DEFAULT_MOBILE_PANEL_BORDER_COLOR;
  const hex = match[1].length === 3 ? [...match[1]].map((digit) => digit + digit).join('') : match[1];
  const channels = [0, 2, 4].map((offset) => parseInt(hex.slice(offset, offset + 2), 16));
  const [r, g, b] = channels;
  const mix = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255 > 0.62 ? 0.22 : 0.58;
  const [mr, mg, mb] = channels.map((channel) => Math.round(channel + (255 - channel) * mix));
  return `rgba(${mr}, ${mg}, ${mb}, 0.42)`;
}
