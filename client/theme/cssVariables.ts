// Publishes the resolved palette and page background to the document as style variables.

import { isDesktopHostRuntime } from '../runtime/host';
import { normalizeAppThemeId } from './catalog';
import {
  getPageBackground,
  getResolvedThemePalette,
  isMobileWebViewport,
  normalizeAppearancePreferences,
  type PageBackgroundContext,
} from './palette';

export const THEME_RUNTIME_STYLE_ID = 'halvane-theme-runtime-styles';

const RUNTIME_STYLES = `
@keyframes halvane-terminal-type {
  from { clip-path: inset(0 100% 0 0); opacity: 0.45; }
  to { clip-path: inset(0 0 0 0); opacity: 1; }
}
html, body { overscroll-behavior: none; height: 100%; margin: 0; }
@supports (height: 100dvh) { html, body { height: 100dvh; } }
html { background-color: var(--browser-chrome-bg); }
body { box-sizing: border-box; padding: env(safe-area-inset-top) env(safe-area-inset-right) env(safe-area-inset-bottom) env(safe-area-inset-left); }
* { scrollbar-width: thin; scrollbar-color: var(--theme-accent) transparent; }
::-webkit-scrollbar { width: 10px; height: 10px; }
::-webkit-scrollbar-track { background: transparent; }
::-webkit-scrollbar-thumb { background-color: var(--theme-accent); border-radius: 999px; border: 2px solid transparent; background-clip: padding-box; }
::-webkit-scrollbar-thumb:hover { background-color: color-mix(in srgb, var(--theme-accent) 86%, white 14%); }
::-webkit-scrollbar-button { display: none; width: 0; height: 0; }
`;

/** Every page style variable, from the resolved palette and page background. */
export function buildThemeCssVariables(theme: unknown, record: unknown, context: PageBackgroundContext): Record<string, string> {
  const palette = getResolvedThemePalette(theme, record);
  const background = getPageBackground(theme, record, context);
  return {
    '--glass-surface': palette.glass.surface,
    '--glass-card': palette.glass.card,
    '--glass-elevated': palette.glass.elevated,
    '--glass-input': palette.glass.input,
    '--glass-tint': palette.glass.tint,
    '--glass-border': palette.glass.border,
    '--glass-border-strong': palette.glass.borderStrong,
    '--glass-divider': palette.glass.divider,
    '--theme-accent': palette.accent,
    '--theme-accent-dim': palette.accentDim,
    '--theme-accent-border': palette.accentBorder,
    '--theme-accent-secondary': palette.accentSecondary,
    '--theme-accent-secondary-dim': palette.accentSecondaryDim,
    '--theme-accent-secondary-border': palette.accentSecondaryBorder,
    '--theme-danger': palette.danger,
    '--theme-header-text': palette.headerText,
    '--theme-text': palette.text,
    '--theme-subtext': palette.subtext,
    '--theme-text-muted': palette.textMuted,
    '--theme-text-faint': palette.textFaint,
    '--theme-success': palette.success,
    '--theme-font-family': palette.fontFamily,
    '--app-background': palette.appBackground,
    '--browser-chrome-bg': background.color,
    '--browser-chrome-background': background.layers,
    '--browser-chrome-background-size': background.sizes,
  };
}

function setMeta(name: string, content: string): void {
  let meta = document.head.querySelector<HTMLMetaElement>(`meta[name="${name}"]`);
  if (!meta) {
    meta = document.createElement('meta');
    meta.name = name;
    document.head.appendChild(meta);
  }
  meta.content = content;
}

function paint(element: HTMLElement, layers: string, sizes: string): void {
  element.style.background = layers;
  element.style.backgroundSize = sizes;
  element.style.backgroundPosition = 'center';
  element.style.backgroundAttachment = 'fixed';
}

export function applyThemeCssVariables(theme: unknown, record: unknown): void {
  if (typeof document === 'undefined') return;
  const themeId = normalizeAppThemeId(theme);
  const prefs = normalizeAppearancePreferences(record);
  const context = { isDesktopHost: isDesktopHostRuntime(), isMobile: isMobileWebViewport() };

  if (!document.getElementById(THEME_RUNTIME_STYLE_ID)) {
    const style = document.createElement('style');
    style.id = THEME_RUNTIME_STYLE_ID;
    style.textContent = RUNTIME_STYLES;
    document.head.appendChild(style);
  }

  const root = document.documentElement;
  const variables = buildThemeCssVariables(themeId, prefs, context);
  for (const [name, value] of Object.entries(variables)) root.style.setProperty(name, value);
  root.setAttribute('data-halvane-theme', themeId);

  const layers = variables['--browser-chrome-background'];
  const sizes = variables['--browser-chrome-background-size'];
  paint(root, layers, sizes);
  if (document.body) paint(document.body, layers, sizes);
  const appRoot = document.getElementById('root');
  if (appRoot) appRoot.style.background = 'transparent';

  const light = prefs.backgroundId === 'light' || themeId === 'light';
  setMeta('theme-color', variables['--browser-chrome-bg']);
  setMeta('color-scheme', light ? 'light' : 'dark');
  setMeta('apple-mobile-web-app-status-bar-style', light ? 'default' : 'black-translucent');
  root.style.colorScheme = light ? 'light' : 'dark';
  if (document.body) {
    document.body.style.color = variables['--theme-text'];
    document.body.style.fontFamily = variables['--theme-font-family'];
  }
}
