import { describe, expect, it } from 'vitest';
import { DEFAULT_APPEARANCE_PREFERENCES, THEME_PRESETS, normalizeAppThemeId } from './catalog';
import {
  getMobilePanelBorderColor,
  getPageBackground,
  getResolvedThemePalette,
  normalizeAppearancePreferences,
  normalizeServerAppearancePreferences,
} from './palette';
import { createThemeStore, getDesktopWindowThemeValue } from './themeStore';

const prefs = (overrides: Record<string, unknown> = {}) => ({ ...DEFAULT_APPEARANCE_PREFERENCES, ...overrides });

describe('normalizeAppThemeId', () => {
  it.each([
    ['hakerman', 'hakerman'],
    ['custom', 'custom'],
    ['custom_transparency', 'clear'],
    ['neon', 'default'],
    [null, 'default'],
    [42, 'default'],
  ])('%s → %s', (input, expected) => {
    expect(normalizeAppThemeId(input)).toBe(expected);
  });
});

describe('normalizeAppearancePreferences', () => {
  it('gives the defaults for null and non-objects', () => {
    expect(normalizeAppearancePreferences(null)).toEqual(DEFAULT_APPEARANCE_PREFERENCES);
    expect(normalizeAppearancePreferences('x')).toEqual(DEFAULT_APPEARANCE_PREFERENCES);
  });

  it('gives an older record with only textId that colour for header and subtext too', () => {
    expect(normalizeAppearancePreferences({ textId: 'terminal' })).toMatchObject({ headerTextId: 'terminal', textId: 'terminal', subtextId: 'terminal' });
    expect(normalizeAppearancePreferences({ textId: 'soft', subtextId: 'muted' })).toMatchObject({ headerTextId: 'bright', subtextId: 'muted' });
  });

  it('keeps addresses only as text or explicit null, booleans only as booleans', () => {
    const record = normalizeAppearancePreferences({
      customBackgroundDesktopUrl: 'https://img/a.png',
      customBackgroundMobileUrl: 5,
      syncThemeAcrossDevices: 'yes',
      showThemeOnProfile: true,
    });
    expect(record).toMatchObject({ customBackgroundDesktopUrl: 'https://img/a.png', customBackgroundMobileUrl: null, syncThemeAcrossDevices: false, showThemeOnProfile: true });
  });

  it('forces the three switches off for a server appearance', () => {
    expect(normalizeServerAppearancePreferences({ showThemeOnProfile: true, overrideAccountProfileAppearance: true })).toMatchObject({
      syncThemeAcrossDevices: false,
      showThemeOnProfile: false,
      overrideAccountProfileAppearance: false,
    });
  });
});

describe('getResolvedThemePalette', () => {
  it.each([
    ['high', ['rgba(22,27,34,0.76)', 'rgba(22,27,34,0.79)', 'rgba(22,27,34,0.88)', 'rgba(22,27,34,0.82)']],
    ['solid', ['rgba(22,27,34,1)', 'rgba(22,27,34,0.96)', 'rgba(22,27,34,0.98)', 'rgba(22,27,34,0.96)']],
  ])('slate panels at opacity %s fill surface, card, elevated and input', (opacity, fills) => {
    const { glass } = getResolvedThemePalette('default', prefs({ panelColorId: 'slate', panelOpacityId: opacity }));
    expect([glass.surface, glass.card, glass.elevated, glass.input]).toEqual(fills);
  });

  it('keeps the frosted theme own fills with the accent tint', () => {
    const { glass } = getResolvedThemePalette('native_frosted', prefs({ accentId: 'blue' }));
    expect(glass).toMatchObject({ surface: 'rgba(20,24,28,0.66)', input: 'rgba(18,22,28,0.72)', tint: 'rgba(76,141,255,0.12)', border: 'rgba(255,255,255,0.18)' });
  });

  it.each([
    ['unknown primary → orange', { accentId: 'teal', secondaryAccentId: 'blue' }, '#FF6B00', '#4C8DFF'],
    ['unknown secondary → primary', { accentId: 'violet', secondaryAccentId: 'teal' }, '#9B6BFF', '#9B6BFF'],
    ['both unknown → secondary gold', { accentId: 'teal', secondaryAccentId: 'teal' }, '#FF6B00', '#D8A51E'],
  ])('accent fallback: %s', (_, record, accent, secondary) => {
    const palette = getResolvedThemePalette('default', prefs(record));
    expect([palette.accent, palette.accentSecondary]).toEqual([accent, secondary]);
  });

  it('takes text colours, font and motion from the record; muted and faint equal subtext', () => {
    const palette = getResolvedThemePalette('hakerman', THEME_PRESETS.hakerman);
    expect(palette).toMatchObject({ headerText: '#8BFFB4', textMuted: '#8BFFB4', textFaint: '#8BFFB4', animationPreset: 'terminal-type', danger: '#49FF9D', appBackground: '#000000' });
    expect(palette.fontFamily).toContain('monospace');
  });
});

describe('page background', () => {
  const host = { isDesktopHost: true, isMobile: false };
  const browser = { isDesktopHost: false, isMobile: false };

  it('is transparent in the host for clear, and cobblestone layers in a browser', () => {
    expect(getPageBackground('clear', THEME_PRESETS.clear, host)).toMatchObject({ layers: 'transparent', sizes: 'auto' });
    const inBrowser = getPageBackground('clear', THEME_PRESETS.clear, browser);
    expect(inBrowser.layers).toContain('/backgrounds/cobblestone.jpg');
    expect(inBrowser.sizes).toBe('auto, cover, auto');
  });

  it.each([
    ['synthwave theme', 'synthwave', prefs(), 'synthwave-background.png', 'auto, cover, auto', '#09071A'],
    ['terminal grid', 'dark', prefs({ backgroundId: 'terminal' }), 'rgba(0,255,102,0.12) 1px', 'auto, 42px 42px, 42px 42px, auto', '#000000'],
    ['plain slate', 'dark', prefs({ backgroundId: 'slate' }), '#151A20', 'auto', '#151A20'],
  ])('%s', (_, theme, record, layerPart, sizes, color) => {
    const background = getPageBackground(theme, record, browser);
    expect(background.layers).toContain(layerPart);
    expect(background.sizes).toBe(sizes);
    expect(background.color).toBe(color);
  });

  it('escapes a custom image address and picks the mobile one on a phone', () => {
    const record = prefs({ backgroundId: 'custom_image', customBackgroundDesktopUrl: 'https://x/a"b\\c.png', customBackgroundMobileUrl: 'https://x/m.png' });
    expect(getPageBackground('default', record, browser).layers).toContain('url("https://x/a\\"b\\\\c.png")');
    expect(getPageBackground('default', record, { isDesktopHost: false, isMobile: true }).layers).toContain('url("https://x/m.png")');
  });

  it('uses the mobile cobblestone layers on a phone', () => {
    expect(getPageBackground('default', prefs(), { isDesktopHost: false, isMobile: true }).sizes).toBe('auto, auto, min(680px, 100vw) auto, auto');
  });
});

describe('getMobilePanelBorderColor', () => {
  it.each([
    ['custom_image', 'default', 'rgba(255, 107, 0, 0.55)'],
    ['terminal', 'default', 'rgba(0, 255, 102, 0.38)'],
    ['cobblestone', 'default', 'rgba(152, 152, 152, 0.42)'],
    ['slate', 'default', 'rgba(157, 159, 161, 0.42)'],
  ])('%s in %s → %s', (background, theme, expected) => {
    expect(getMobilePanelBorderColor(background, theme)).toBe(expected);
  });
});

describe('theme store', () => {
  const initial = () => ({
    themeId: 'custom' as const,
    appearancePreferences: prefs({ accentId: 'pink', backgroundId: 'slate' }),
    customAppearancePreferences: prefs({ accentId: 'pink', backgroundId: 'slate' }),
  });

  it('hydrating "dark" replaces a custom appearance with the preset; "clear" keeps it', () => {
    const store = createThemeStore(initial());
    store.hydrateThemePreferences('clear');
    expect(store.getState()).toMatchObject({ themeId: 'clear', appearancePreferences: { accentId: 'pink' } });
    store.hydrateThemePreferences('dark');
    expect(store.getState().appearancePreferences).toEqual(normalizeAppearancePreferences(THEME_PRESETS.dark));
    store.hydrateThemePreferences('');
    expect(store.getState().themeId).toBe('dark');
  });

  it('previewing "custom" restores the custom record; custom updates become both records', () => {
    const store = createThemeStore(initial());
    store.setThemePreview('light');
    store.setAppearancePreferences({ accentId: 'red' });
    expect(store.getState()).toMatchObject({ themeId: 'light', appearancePreferences: { accentId: 'red' }, customAppearancePreferences: { accentId: 'pink' } });
    store.setThemePreview('custom');
    expect(store.getState().appearancePreferences.accentId).toBe('pink');
    store.updateCustomAppearancePreferences((current) => ({ panelOpacityId: current.panelOpacityId === 'high' ? 'low' : 'solid' }));
    expect(store.getState().customAppearancePreferences).toEqual(store.getState().appearancePreferences);
    expect(store.getState().appearancePreferences.panelOpacityId).toBe('low');
  });

  it.each([
    ['custom', 'frosted', 'native_frosted'],
    ['custom', 'slate', 'default'],
    ['native_frosted', 'cobblestone', 'native_frosted'],
    ['dark', 'frosted', 'native_frosted'],
    ['synthwave', 'synthwave', 'synthwave'],
    ['clear', 'clear', 'clear'],
  ] as const)('host theme for %s with background %s is %s', (theme, backgroundId, expected) => {
    expect(getDesktopWindowThemeValue(theme, prefs({ backgroundId }))).toBe(expected);
  });
});
