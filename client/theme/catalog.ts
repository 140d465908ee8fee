// Theme and appearance catalogues: ids, labels, colours and presets.

export type AppThemeId = 'default' | 'dark' | 'light' | 'synthwave' | 'native_frosted' | 'clear' | 'hakerman' | 'custom';
export type ThemeTier = 'gold' | 'platinum';

export const APP_THEME_IDS: readonly AppThemeId[] = [
  'default', 'dark', 'light', 'synthwave', 'native_frosted', 'clear', 'hakerman', 'custom',
];
export const DEFAULT_APP_THEME: AppThemeId = 'default';

export interface ThemeMeta {
  id: AppThemeId;
  label: string;
  description: string;
  tier?: ThemeTier;
  desktopOnly?: boolean;
}

export const APP_THEME_OPTIONS: readonly ThemeMeta[] = [
  { id: 'custom', label: 'Custom', description: 'Your saved mix of theme parts below.' },
  { id: 'default', label: 'Halvane Original', description: 'The original Halvane look used on web.' },
  { id: 'dark', label: 'Dark Mode', description: 'A flat dark theme with orange Halvane accents.' },
  { id: 'light', label: 'Light Mode', description: 'A brighter theme for daytime use.' },
  { id: 'synthwave', label: 'Synthwave', description: 'Neon pinks and electric blues over a midnight arcade shell.', tier: 'gold' },
  { id: 'hakerman', label: 'Hakerman', description: 'Black terminal panels, matrix-green text, and console-style message motion.', tier: 'gold' },
  { id: 'native_frosted', label: 'Native Frosted Glass', description: 'Desktop-only native acrylic transparency.', tier: 'platinum', desktopOnly: true },
  { id: 'clear', label: 'Clear', description: 'A fully transparent desktop window with darker floating panels.', tier: 'platinum', desktopOnly: true },
];

export function getThemeMeta(id: string): ThemeMeta | undefined {
  return APP_THEME_OPTIONS.find((option) => option.id === id);
}

export function normalizeAppThemeId(id: unknown): AppThemeId {
  if (typeof id === 'string') {
    if ((APP_THEME_IDS as readonly string[]).includes(id)) return id as AppThemeId;
    if (id === 'custom_transparency') return 'clear';
  }
  return DEFAULT_APP_THEME;
}

export interface CatalogOption {
  id: string;
  label: string;
  description?: string;
  color?: string;
  tier?: ThemeTier;
  desktopOnly?: boolean;
}

export const BACKGROUND_OPTIONS: readonly CatalogOption[] = [
  { id: 'custom_image', label: 'Custom Image', description: 'Your own desktop and mobile background photos.', tier: 'platinum' },
  { id: 'cobblestone', label: 'Cobblestone', description: 'Dark textured Halvane backdrop.' },
  { id: 'black', label: 'Black', color: '#050505', description: 'Flat black background.' },
  { id: 'charcoal', label: 'Charcoal', color: '#111111', description: 'Soft neutral dark background.' },
  { id: 'slate', label: 'Slate', color: '#151A20', description: 'Cool dark static background.' },
  { id: 'midnight', label: 'Midnight', color: '#090D18', description: 'Deep blue-black static background.' },
  { id: 'synthwave', label: 'Synthwave', description: 'Neon horizon, grid, and sunset backdrop.', tier: 'gold' },
  { id: 'light', label: 'Light', color: '#FFFFFF', description: 'Plain white background.' },
  { id: 'terminal', label: 'Terminal', color: '#000000', description: 'Black terminal-style grid background.', tier: 'gold' },
  { id: 'frosted', label: 'Frosted', color: '#30363D', description: 'Native desktop frosted backdrop.', tier: 'platinum', desktopOnly: true },
  { id: 'clear', label: 'Clear', description: 'Transparent desktop shell with glass panels.', tier: 'platinum', desktopOnly: true },
];

export interface PanelColorOption extends CatalogOption {
  rgb: readonly [number, number, number];
}

export const PANEL_COLOR_OPTIONS: readonly PanelColorOption[] = [
  { id: 'black', label: 'Black', color: '#0A0A0A', rgb: [10, 10, 10] },
  { id: 'charcoal', label: 'Charcoal', color: '#121212', rgb: [18, 18, 18] },
  { id: 'slate', label: 'Slate', color: '#161B22', rgb: [22, 27, 34] },
  { id: 'midnight', label: 'Midnight', color: '#090D18', rgb: [9, 13, 24] },
  { id: 'light', label: 'Light', color: '#FAFBFC', rgb: [250, 251, 252] },
  { id: 'terminal', label: 'Terminal', color: '#020802', rgb: [2, 8, 2], tier: 'gold' },
];

export interface PanelOpacityOption extends CatalogOption {
  opacity: number;
}

export const PANEL_OPACITY_OPTIONS: readonly PanelOpacityOption[] = [
  { id: 'solid', label: 'Solid', opacity: 1, description: 'Nearly opaque panels.' },
  { id: 'high', label: 'High', opacity: 0.76, description: 'Classic Halvane glass density.' },
  { id: 'medium', label: 'Medium', opacity: 0.58, description: 'More background detail through panels.' },
  { id: 'low', label: 'Low', opacity: 0.4, description: 'Light translucent panels.' },
  { id: 'clear', label: 'Clear', opacity: 0.22, description: 'Very transparent panels.', tier: 'platinum' },
];

export interface AccentSet {
  accent: string;
  accentDim: string;
  accentBorder: string;
  success: string;
}

export const ACCENT_SETS: Readonly<Record<string, AccentSet>> = {
  orange: { accent: '#FF6B00', accentDim: 'rgba(255,107,0,0.12)', accentBorder: 'rgba(255,107,0,0.28)', success: '#23A559' },
  green: { accent: '#00D26A', accentDim: 'rgba(0,210,106,0.12)', accentBorder: 'rgba(0,210,106,0.3)', success: '#00D26A' },
  blue: { accent: '#4C8DFF', accentDim: 'rgba(76,141,255,0.12)', accentBorder: 'rgba(76,141,255,0.3)', success: '#36C27A' },
  violet: { accent: '#9B6BFF', accentDim: 'rgba(155,107,255,0.12)', accentBorder: 'rgba(155,107,255,0.3)', success: '#36C27A' },
  pink: { accent: '#FF4FA3', accentDim: 'rgba(255,79,163,0.12)', accentBorder: 'rgba(255,79,163,0.3)', success: '#36C27A' },
  red: { accent: '#FF4D4D', accentDim: 'rgba(255,77,77,0.12)', accentBorder: 'rgba(255,77,77,0.3)', success: '#36C27A' },
  gold: { accent: '#D8A51E', accentDim: 'rgba(216,165,30,0.12)', accentBorder: 'rgba(216,165,30,0.32)', success: '#36C27A' },
  white: { accent: '#FFFFFF', accentDim: 'rgba(255,255,255,0.14)', accentBorder: 'rgba(255,255,255,0.36)', success: '#36C27A' },
};

export const ACCENT_OPTIONS: readonly CatalogOption[] = [
  { id: 'orange', label: 'Orange' },
  { id: 'green', label: 'Green' },
  { id: 'blue', label: 'Blue' },
  { id: 'violet', label: 'Violet' },
  { id: 'pink', label: 'Pink' },
  { id: 'red', label: 'Red' },
  { id: 'gold', label: 'Gold' },
  { id: 'white', label: 'White' },
].map((option) => ({ ...option, color: ACCENT_SETS[option.id].accent }));

export const TEXT_COLOR_OPTIONS: readonly CatalogOption[] = [
  { id: 'bright', label: 'Bright', color: '#F5F7FA' },
  { id: 'default', label: 'Default', color: '#E0E0E0' },
  { id: 'soft', label: 'Soft', color: '#B0B0B0' },
  { id: 'muted', label: 'Muted', color: '#888888' },
  { id: 'faint', label: 'Faint', color: '#666666' },
  { id: 'terminal', label: 'Terminal', color: '#8BFFB4' },
  { id: 'amber', label: 'Amber', color: '#FFE0A3' },
  { id: 'dark', label: 'Dark', color: '#050505' },
];

export const MOTION_OPTIONS: readonly CatalogOption[] = [
  { id: 'none', label: 'None', description: 'Messages render normally.' },
  { id: 'terminal-type', label: 'Terminal Type', description: 'New message text types in with a console feel.', tier: 'gold' },
];

export const SYSTEM_FONT_FAMILY = "-apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif";
export const MONO_FONT_FAMILY = "'Cascadia Code', 'Fira Code', 'Consolas', 'Menlo', monospace";

export const FONT_OPTIONS: readonly (CatalogOption & { fontFamily: string })[] = [
  { id: 'system', label: 'System', description: 'Clean native UI font.', fontFamily: SYSTEM_FONT_FAMILY },
  { id: 'mono', label: 'Terminal Mono', description: 'Hakerman console-style font.', tier: 'gold', fontFamily: MONO_FONT_FAMILY },
];

export interface ThemeBase {
  danger: string;
  appBackground: string;
  border: string;
  borderStrong: string;
  divider: string;
  /** Own glass fills (native_frosted only). */
  fills?: { surface: string; card: string; elevated: string; input: string };
}

const DEFAULT_BASE: ThemeBase = {
  danger: '#FF3B30',
  appBackground: 'transparent',
  border: 'rgba(255,255,255,0.08)',
  borderStrong: 'rgba(255,255,255,0.13)',
  divider: 'rgba(255,255,255,0.06)',
};

export const THEME_BASES: Readonly<Record<AppThemeId, ThemeBase>> = {
  default: DEFAULT_BASE,
  custom: DEFAULT_BASE,
  dark: { ...DEFAULT_BASE, appBackground: '#050505' },
  light: { danger: '#D93025', appBackground: '#F3F5F7', border: 'rgba(18,27,38,0.12)', borderStrong: 'rgba(18,27,38,0.2)', divider: 'rgba(18,27,38,0.08)' },
  synthwave: { danger: '#FF4D7D', appBackground: '#09071A', border: 'rgba(255,79,163,0.2)', borderStrong: 'rgba(76,141,255,0.34)', divider: 'rgba(255,255,255,0.08)' },
  native_frosted: {
    danger: '#FF5C52',
    appBackground: 'transparent',
    border: 'rgba(255,255,255,0.18)',
    borderStrong: 'rgba(255,255,255,0.28)',
    divider: 'rgba(255,255,255,0.12)',
    fills: { surface: 'rgba(20,24,28,0.66)', card: 'rgba(24,28,34,0.62)', elevated: 'rgba(18,22,28,0.78)', input: 'rgba(18,22,28,0.72)' },
  },
  clear: { danger: '#FF6157', appBackground: 'transparent', border: 'rgba(255,255,255,0.14)', borderStrong: 'rgba(255,255,255,0.2)', divider: 'rgba(255,255,255,0.08)' },
  hakerman: { danger: '#49FF9D', appBackground: '#000000', border: 'rgba(0,255,102,0.28)', borderStrong: 'rgba(0,255,102,0.44)', divider: 'rgba(0,255,102,0.22)' },
};

export interface AppearancePreferences {
  backgroundId: string;
  customBackgroundDesktopUrl: string | null;
  customBackgroundMobileUrl: string | null;
  panelColorId: string;
  panelOpacityId: string;
  accentId: string;
  secondaryAccentId: string;
  headerTextId: string;
  textId: string;
  subtextId: string;
  fontId: string;
  motionId: string;
  syncThemeAcrossDevices: boolean;
  showThemeOnProfile: boolean;
  overrideAccountProfileAppearance: boolean;
}

export const DEFAULT_APPEARANCE_PREFERENCES: Readonly<AppearancePreferences> = Object.freeze({
  backgroundId: 'cobblestone',
  customBackgroundDesktopUrl: null,
  customBackgroundMobileUrl: null,
  panelColorId: 'black',
  panelOpacityId: 'high',
  accentId: 'orange',
  secondaryAccentId: 'orange',
  headerTextId: 'bright',
  textId: 'default',
  subtextId: 'faint',
  fontId: 'system',
  motionId: 'none',
  syncThemeAcrossDevices: false,
  showThemeOnProfile: false,
  overrideAccountProfileAppearance: true,
});

export type PresetFields = Pick<
  AppearancePreferences,
  'backgroundId' | 'panelColorId' | 'panelOpacityId' | 'accentId' | 'secondaryAccentId' | 'headerTextId' | 'textId' | 'subtextId' | 'fontId' | 'motionId'
>;

function preset(row: string): PresetFields {
  const [backgroundId, panelColorId, panelOpacityId, accentId, secondaryAccentId, headerTextId, textId, subtextId, fontId, motionId] =
    row.split(',').map((part) => part.trim());
  return { backgroundId, panelColorId, panelOpacityId, accentId, secondaryAccentId, headerTextId, textId, subtextId, fontId, motionId };
}

export const THEME_PRESETS: Readonly<Record<Exclude<AppThemeId, 'custom'>, PresetFields>> = {
  default: preset('cobblestone, black, high, orange, orange, bright, default, faint, system, none'),
  dark: preset('black, black, high, orange, orange, bright, default, faint, system, none'),
  light: preset('light, light, high, orange, orange, dark, dark, dark, system, none'),
  synthwave: preset('synthwave, midnight, high, pink, blue, bright, amber, soft, system, none'),
  native_frosted: preset('frosted, slate, medium, orange, orange, bright, default, soft, system, none'),
  clear: preset('clear, black, medium, orange, blue, bright, default, soft, system, none'),
  hakerman: preset('terminal, terminal, solid, green, green, terminal, terminal, terminal, mono, terminal-type'),
};
