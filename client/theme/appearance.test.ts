import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BACKGROUND_OPTIONS, PANEL_OPACITY_OPTIONS, type CatalogOption } from './catalog';
import { serverLookFor } from './serverAppearance';
import { canAccessTheme, isOptionLocked, mapThemeTier, themeRefusal, tierBadgeText } from './themeGates';
import { chooseHydratedTheme, createThemeSync, type ThemeSyncDeps } from './themeSync';
import { customImageSummary, highlightedThemeCard } from './ThemeSection';
import { customBackgroundPath } from './AppearanceSettings';

describe('theme gates', () => {
  it.each([
    [' Diamond ', 'platinum'],
    ['business_pro', 'platinum'],
    ['RUBY', 'gold'],
    ['business', 'gold'],
    ['emerald', 'silver'],
    ['silver', 'silver'],
    ['', 'free'],
    ['bronze', 'free'],
    [null, 'free'],
    ['stone', 'free'],
  ])('key tier %j gates as %s', (tier, expected) => {
    expect(mapThemeTier(tier)).toBe(expected);
  });

  // theme, [free, silver, gold, platinum] in a browser, the same in the host
  const access: [string, boolean[], boolean[]][] = [
    ['default', [true, true, true, true], [true, true, true, true]],
    ['custom', [true, true, true, true], [true, true, true, true]],
    ['synthwave', [false, false, true, true], [false, false, true, true]],
    ['hakerman', [false, false, true, true], [false, false, true, true]],
    ['native_frosted', [false, false, false, false], [false, false, false, true]],
    ['clear', [false, false, false, false], [false, false, false, true]],
    ['unknown', [false, false, true, true], [false, false, true, true]],
  ];
  it.each(access)('%s per tier, browser and host', (theme, browser, host) => {
    const tiers = ['', 'silver', 'ruby', 'diamond'];
    expect(tiers.map((t) => canAccessTheme(theme, t, false))).toEqual(browser);
    expect(tiers.map((t) => canAccessTheme(theme, t, true))).toEqual(host);
  });

  it('refuses with the alert of the missing piece', () => {
    expect(themeRefusal('synthwave', 'ruby', false)).toBeNull();
    expect(themeRefusal('synthwave', 'silver', false)).toEqual({ title: 'Premium Theme', message: 'This theme unlocks on gold.' });
    expect(themeRefusal('clear', 'platinum', false)).toEqual({ title: 'Desktop Only', message: 'This theme is currently available on the desktop app only.' });
    expect(themeRefusal('native_frosted', 'gold', true)).toEqual({ title: 'Premium Theme', message: 'This theme unlocks on platinum.' });
  });

  it('locks options by tier and host, and names the badge by section', () => {
    const bg = (id: string) => BACKGROUND_OPTIONS.find((o) => o.id === id) as CatalogOption;
    const clearOpacity = PANEL_OPACITY_OPTIONS.find((o) => o.id === 'clear') as CatalogOption;
    expect(isOptionLocked(bg('black'), '', false)).toBe(false);
    expect(isOptionLocked(bg('terminal'), 'silver', false)).toBe(true);
    expect(isOptionLocked(bg('terminal'), 'gold', false)).toBe(false);
    expect(isOptionLocked(bg('custom_image'), 'gold', true)).toBe(true);
    expect(isOptionLocked(bg('frosted'), 'platinum', false)).toBe(true);
    expect(isOptionLocked(bg('frosted'), 'platinum', true)).toBe(false);
    expect(isOptionLocked(clearOpacity, 'gold', true)).toBe(true);
    expect([tierBadgeText('platinum', 'THEMES'), tierBadgeText('gold', 'THEMES'), tierBadgeText(undefined, 'THEMES')]).toEqual(['Platinum', 'Gold', 'Gold']);
    expect([tierBadgeText('platinum', 'SERVER THEME'), tierBadgeText('gold', 'Server look')]).toEqual(['Diamond', 'Ruby']);
  });
});

describe('theme section helpers', () => {
  it('highlights the backdrop themes by background and summarises the custom images', () => {
    expect(highlightedThemeCard('custom', 'frosted')).toBe('native_frosted');
    expect(highlightedThemeCard('dark', 'clear')).toBe('clear');
    expect(highlightedThemeCard('dark', 'black')).toBe('dark');
    expect(customImageSummary({ customBackgroundDesktopUrl: 'a', customBackgroundMobileUrl: 'b' })).toBe('Desktop and mobile set');
    expect(customImageSummary({ customBackgroundDesktopUrl: null, customBackgroundMobileUrl: 'b' })).toBe('Mobile set');
    expect(customImageSummary({ customBackgroundDesktopUrl: null, customBackgroundMobileUrl: null })).toBe('No image selected');
    expect(customBackgroundPath('u1', 'mobile', 'image/webp', 42)).toBe('u1/backgrounds/mobile-42.webp');
    expect(customBackgroundPath('u1', 'desktop', 'image/heic', 42)).toBe('u1/backgrounds/desktop-42.jpg');
  });
});

describe('theme sync with the account', () => {
  it.each([
    ['default', 'dark', 'dark'],
    ['synthwave', 'dark', 'synthwave'],
    ['dark', 'default', 'dark'],
    [null, 'dark', 'dark'],
    [null, 'default', null],
  ])('remote %j with local %j keeps %j', (remote, local, expected) => {
    expect(chooseHydratedTheme(remote, local)).toBe(expected);
  });

  function harness(remote: string | null, options: { failSave?: boolean } = {}) {
    const calls: string[] = [];
    const loads: ((value: { app_theme: string | null }) => void)[] = [];
    const deps: ThemeSyncDeps = {
      loadThemePreferences: () => new Promise((resolve) => loads.push(resolve)),
      saveThemePreferences: async ({ themeId }) => {
        calls.push(`save ${themeId}`);
        if (options.failSave) throw new Error('offline');
      },
      hydrateThemePreferences: (id) => calls.push(`hydrate ${id}`),
      setUserTheme: (_user, id) => calls.push(`user ${id}`),
    };
    const answer = async () => {
      loads.shift()!({ app_theme: remote });
      await new Promise((r) => setTimeout(r, 0));
    };
    return { sync: createThemeSync(deps), calls, answer, loads };
  }

  beforeEach(() => vi.spyOn(console, 'warn').mockImplementation(() => {}));
  afterEach(() => vi.restoreAllMocks());

  it('a device choice over an account "default" is kept and saved', async () => {
    const { sync, calls, answer } = harness('default');
    sync.update({ userId: 'u', storedTheme: 'default', localTheme: 'dark' });
    await answer();
    expect(calls).toEqual(['hydrate dark', 'save dark', 'user dark']);
  });

  it('the account theme replaces the device one without a save', async () => {
    const { sync, calls, answer } = harness('synthwave');
    sync.update({ userId: 'u', storedTheme: 'synthwave', localTheme: 'dark' });
    await answer();
    expect(calls).toEqual(['hydrate synthwave', 'user synthwave']);
  });

  it('after hydration a local change is saved once; a failed save is logged and not retried for the same id', async () => {
    const { sync, calls, answer } = harness('dark', { failSave: true });
    sync.update({ userId: 'u', storedTheme: 'dark', localTheme: 'dark' });
    await answer();
    calls.length = 0;
    sync.update({ userId: 'u', storedTheme: 'dark', localTheme: 'light' });
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual(['save light']);
    expect(console.warn).toHaveBeenCalledWith('Failed to save theme preferences', expect.any(Error));
    // Back to the stored theme: nothing to save.
    sync.update({ userId: 'u', storedTheme: 'dark', localTheme: 'dark' });
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual(['save light']);
  });

  it('a local change is not undone by a load that predates its save', async () => {
    let release!: () => void;
    const calls: string[] = [];
    const loads: (() => void)[] = [];
    let remote = 'light';
    const sync = createThemeSync({
      loadThemePreferences: () => {
        const answered = remote;
        return new Promise((resolve) => loads.push(() => resolve({ app_theme: answered })));
      },
      saveThemePreferences: ({ themeId }) =>
        new Promise((resolve) => {
          release = () => {
            remote = themeId;
            resolve();
          };
        }),
      hydrateThemePreferences: (id) => calls.push(`hydrate ${id}`),
      setUserTheme: (_user, id) => calls.push(`user ${id}`),
    });
    const tick = () => new Promise((r) => setTimeout(r, 0));
    sync.update({ userId: 'u', storedTheme: 'light', localTheme: 'light' });
    loads.shift()!();
    await tick();
    calls.length = 0;
    sync.update({ userId: 'u', storedTheme: 'light', localTheme: 'custom' });
    // A load started while the save is out (here by a refreshed user row) answers the old theme: dropped.
    sync.update({ userId: 'u', storedTheme: null, localTheme: 'custom' });
    loads.shift()!();
    await tick();
    expect(calls).toEqual([]);
    release();
    await tick();
    expect(calls).toEqual(['user custom']);
  });

  it('drops a load that was overtaken by newer inputs, and does nothing while signed out', async () => {
    const { sync, calls, loads } = harness('hakerman');
    sync.update({ userId: null, storedTheme: null, localTheme: 'dark' });
    expect(loads).toHaveLength(0);
    sync.update({ userId: 'u', storedTheme: null, localTheme: 'dark' });
    sync.update({ userId: 'u', storedTheme: 'hakerman', localTheme: 'dark' });
    loads[0]({ app_theme: 'light' });
    loads[1]({ app_theme: 'hakerman' });
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual(['hydrate hakerman', 'user hakerman']);
  });
});

describe('server look while shown', () => {
  const themed = { id: 7, theme_enabled: true, theme_id: 'synthwave', appearance_preferences: { accentId: 'pink', showThemeOnProfile: true } };
  const plain = { id: 8, theme_enabled: false, theme_id: 'hakerman' };
  const place = (overrides: Record<string, unknown> = {}) => ({ mainContentView: 'default', selectedServerId: 7, ...overrides });

  it.each([
    ['switch off', place(), false, true],
    ['another mode', place(), true, false],
    ['user settings open', place({ mainContentView: 'settings' }), true, true],
    ['server settings open', place({ mainContentView: 'server-settings' }), true, true],
    ['server without a theme', place({ selectedServerId: 8 }), true, true],
    ['no server selected', place({ selectedServerId: null }), true, true],
  ])('keeps the personal look: %s', (_what, shown, on, showingServers) => {
    expect(serverLookFor(shown, [themed, plain], on, showingServers)).toBeNull();
  });

  it('takes the themed server look, without the personal switches', () => {
    const look = serverLookFor(place({ selectedServerId: '7' }), [themed, plain], true, true);
    expect(look?.themeId).toBe('synthwave');
    expect(look?.appearance).toMatchObject({ accentId: 'pink', backgroundId: 'cobblestone', showThemeOnProfile: false, overrideAccountProfileAppearance: false });
  });
});
