// Style-variable references for screens; each carries the "default" theme's value as its fallback.

import { getResolvedThemePalette } from './palette';
import { DEFAULT_APPEARANCE_PREFERENCES } from './catalog';

const base = getResolvedThemePalette('default', DEFAULT_APPEARANCE_PREFERENCES);
const v = (name: string, fallback: string) => `var(${name}, ${fallback})`;

export const GLASS = {
  surface: v('--glass-surface', base.glass.surface),
  card: v('--glass-card', base.glass.card),
  elevated: v('--glass-elevated', base.glass.elevated),
  input: v('--glass-input', base.glass.input),
  tint: v('--glass-tint', base.glass.tint),
  border: v('--glass-border', base.glass.border),
  borderStrong: v('--glass-border-strong', base.glass.borderStrong),
  divider: v('--glass-divider', base.glass.divider),
} as const;

export const THEME = {
  accent: v('--theme-accent', base.accent),
  accentDim: v('--theme-accent-dim', base.accentDim),
  accentBorder: v('--theme-accent-border', base.accentBorder),
  accentSecondary: v('--theme-accent-secondary', base.accentSecondary),
  accentSecondaryDim: v('--theme-accent-secondary-dim', base.accentSecondaryDim),
  accentSecondaryBorder: v('--theme-accent-secondary-border', base.accentSecondaryBorder),
  danger: v('--theme-danger', base.danger),
  headerText: v('--theme-header-text', base.headerText),
  text: v('--theme-text', base.text),
  subtext: v('--theme-subtext', base.subtext),
  textMuted: v('--theme-text-muted', base.textMuted),
  textFaint: v('--theme-text-faint', base.textFaint),
  success: v('--theme-success', base.success),
  fontFamily: v('--theme-font-family', base.fontFamily),
  appBackground: v('--app-background', base.appBackground),
} as const;

export const COLORS = {
  ...THEME,
  glass: GLASS,
  online: '#23A559',
  idle: '#F0B232',
  dnd: '#F23F43',
  invisible: '#80848E',
} as const;

/** The 12 px backdrop blur of glass panels. */
export const webBlur = { backdropFilter: 'blur(12px)', WebkitBackdropFilter: 'blur(12px)' } as const;
