// Appearance in Chromium against the local Backend: a theme chosen on one device follows the account to a second
// device, and a themed server's published look replaces the user's while that server is shown.

import type { Session } from '@supabase/supabase-js';
import { randomUUID } from 'node:crypto';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  backendUnavailableReason,
  buildAndServeClient,
  launchBrowser,
  startLocalBackend,
  storeSession,
  type BrowserSession,
  type LocalBackend,
  type ServedClient,
} from './harness';

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the appearance suite: ${skipReason}`);

describe.skipIf(!!skipReason)('appearance', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  const browsers: BrowserSession[] = [];

  beforeAll(async () => {
    backend = await startLocalBackend();
    client = await buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey });
  });

  afterAll(async () => {
    for (const b of browsers) await b.close();
    await client?.close();
    await backend?.stop();
  });

  /** A confirmed account and one session per device (each sign-in is its own session). */
  async function account(prefix: string, devices: number): Promise<{ id: string; sessions: Session[] }> {
    const tag = randomUUID().slice(0, 8);
    const email = `${prefix}-${tag}@example.test`;
    const password = `Pw-${randomUUID()}!`;
    const { id } = await backend.createUser(email, password, { username: `${prefix}_${tag}`, display_name: prefix, age_range: '18_plus' });
    const sessions: Session[] = [];
    for (let i = 0; i < devices; i++) {
      const { data, error } = await backend.client().auth.signInWithPassword({ email, password });
      if (error || !data.session) throw error ?? new Error('no session');
      sessions.push(data.session);
    }
    return { id, sessions };
  }

  async function device(): Promise<BrowserContext> {
    const b = await launchBrowser();
    browsers.push(b);
    return b.context;
  }

  async function openShell(context: BrowserContext, session: Session, place?: { userId: string; state: Record<string, unknown> }): Promise<Page> {
    const page = await context.newPage();
    await storeSession(page, client.url, session, place);
    await page.goto(`${client.url}/(shell)`);
    await page.waitForSelector('[data-halvane-shell]', { timeout: 30000 });
    return page;
  }

  const shownTheme = (page: Page) => page.evaluate(() => document.documentElement.getAttribute('data-halvane-theme'));
  const waitTheme = (page: Page, id: string) =>
    page.waitForFunction((expected) => document.documentElement.getAttribute('data-halvane-theme') === expected, id, { timeout: 15000 });

  async function openAppearance(page: Page): Promise<void> {
    await page.getByRole('button', { name: 'User actions' }).click();
    await page.getByRole('menuitem', { name: 'Appearance', exact: true }).click();
    await page.waitForSelector('[data-theme-section="THEMES"]');
  }

  async function storedTheme(userId: string): Promise<string | null> {
    const { data } = await backend.client({ serviceRole: true }).from('users').select('app_theme').eq('auth_id', userId).single();
    return (data as { app_theme: string | null } | null)?.app_theme ?? null;
  }

  it('a theme chosen on one device is shown on the second after a reload', async () => {
    const { id, sessions } = await account('theme', 2);
    const first = await openShell(await device(), sessions[0]);
    const second = await openShell(await device(), sessions[1]);
    expect(await shownTheme(second)).toBe('default');

    await openAppearance(first);
    // A gold theme is locked for a free account; an open one applies at once.
    expect(await first.locator('[data-theme-card="synthwave"]').isDisabled()).toBe(true);
    await first.locator('[data-theme-card="dark"]').click();
    await waitTheme(first, 'dark');
    expect(await first.locator('[data-theme-card="dark"]').getAttribute('aria-pressed')).toBe('true');
    await expect.poll(() => storedTheme(id), { timeout: 15000 }).toBe('dark');

    await second.reload();
    await second.waitForSelector('[data-halvane-shell]', { timeout: 30000 });
    await waitTheme(second, 'dark');
    // The dark preset came with it.
    expect(await second.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--browser-chrome-bg').trim())).toBe('#050505');

    // Changing it again on the second device reaches the first after its reload.
    await openAppearance(second);
    await second.locator('[data-theme-card="light"]').click();
    await expect.poll(() => storedTheme(id), { timeout: 15000 }).toBe('light');
    await first.reload();
    await first.waitForSelector('[data-halvane-shell]', { timeout: 30000 });
    await waitTheme(first, 'light');

    // One option from the navigation's category entry: the mix becomes the custom theme.
    await openAppearance(first);
    await first.click('[data-settings-sub="primary-accent"]');
    await first.locator('[data-appearance-option="accentId:violet"]').click();
    await waitTheme(first, 'custom');
    expect(await first.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--theme-accent').trim())).toBe('#9B6BFF');
  });

  it('a platinum account sets a custom background from its own storage folder; a file over 8 MB is refused', async () => {
    const { id, sessions } = await account('backdrop', 1);
    await backend.client({ serviceRole: true }).from('users').update({ tier: 'platinum' }).eq('auth_id', id);
    const page = await openShell(await device(), sessions[0]);
    await openAppearance(page);
    await page.locator('[data-appearance-option="backgroundId:custom_image"]').click();
    const choose = async (file: { name: string; mimeType: string; buffer: Buffer }) => {
      const chooser = page.waitForEvent('filechooser');
      await page.locator('[data-custom-image-slot="desktop"]').getByRole('button').first().click();
      await (await chooser).setFiles(file);
    };

    await choose({ name: 'huge.png', mimeType: 'image/png', buffer: Buffer.alloc(8_388_609, 1) });
    await page.waitForSelector('#halvane-themed-alert');
    expect(await page.textContent('#halvane-themed-alert')).toContain('Too LargeBackground images must be under 8MB.');
    await page.click('#halvane-themed-alert button');

    await page.locator('[data-appearance-option="backgroundId:custom_image"]').click();
    await choose({ name: 'tiny.png', mimeType: 'image/png', buffer: Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f0005000201a5f6d1b10000000049454e44ae426082', 'hex') });
    const chrome = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--browser-chrome-background'));
    await expect.poll(chrome, { timeout: 15000 }).toContain(`/storage/v1/object/public/avatars/${id}/backgrounds/desktop-`);
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem('halvane.app.appearance.v1') ?? '{}').backgroundId)).toBe('custom_image');
    const { data } = await backend.client({ serviceRole: true }).storage.from('avatars').list(`${id}/backgrounds`);
    expect(data?.map((o) => o.name)).toEqual([expect.stringMatching(/^desktop-\d+\.png$/)]);
  });

  it("a themed server's look replaces the user's while it is shown and the user's returns after", async () => {
    const { id, sessions } = await account('look', 1);
    const owner = backend.client();
    await owner.auth.setSession(sessions[0]);
    const { data: server, error } = await owner
      .from('servers')
      .insert({ display_name: 'Neon Hall', theme_enabled: true, theme_id: 'custom', appearance_preferences: { backgroundId: 'black', accentId: 'pink' } })
      .select('id')
      .single();
    expect(error).toBeNull();
    const serverId = (server as { id: number }).id;

    const page = await openShell(await device(), sessions[0], {
      userId: id,
      state: { mode: 'servers', mainContentView: 'default', selectedServerId: serverId, settingsTab: 'account' },
    });
    const accent = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--theme-accent').trim());
    await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--theme-accent').trim() === '#FF4FA3', null, { timeout: 15000 });
    expect(await shownTheme(page)).toBe('custom');

    // The settings show the user's own look; leaving them brings the server's back.
    await openAppearance(page);
    await waitTheme(page, 'default');
    expect(await accent()).toBe('#FF6B00');
    await page.keyboard.press('Escape');
    await waitTheme(page, 'custom');
    expect(await accent()).toBe('#FF4FA3');

    // Other modes show the user's look.
    await page.getByRole('button', { name: 'Home' }).click();
    await waitTheme(page, 'default');
    await page.getByRole('button', { name: 'Neon Hall' }).click();
    await waitTheme(page, 'custom');

    // Turning the source switch off keeps the personal look on the server too, here and with the account.
    await openAppearance(page);
    await page.getByRole('switch', { name: 'Use Server Appearance' }).uncheck();
    expect(await page.evaluate(() => localStorage.getItem('halvane.serverAppearance.useServerTheme.v1'))).toBe('personal');
    await expect
      .poll(async () => ((await owner.rpc('get_my_server_appearance_preference')).data as { use_server_theme: boolean | null } | null)?.use_server_theme, { timeout: 15000 })
      .toBe(false);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-main-view="settings"]', { state: 'detached' });
    expect(await shownTheme(page)).toBe('default');
    expect(await accent()).toBe('#FF6B00');

    // The server settings publish the look with the same section, judged by the server's guild tier.
    await page.locator('[data-halvane-popup-trigger="server-header"]').click();
    await page.getByRole('menuitem', { name: 'Server Settings' }).click();
    const settings = page.locator('[data-main-view="server-settings"]');
    await settings.getByRole('button', { name: 'Customization' }).click();
    const section = settings.locator('[data-theme-section="SERVER THEME"]');
    expect(await section.locator('[data-theme-card="hakerman"]').isDisabled()).toBe(true);
    await section.getByRole('button', { name: 'Primary Accent' }).click();
    await section.locator('[data-appearance-option="accentId:green"]').click();
    await expect
      .poll(async () => ((await owner.from('servers').select('appearance_preferences').eq('id', serverId).single()).data as { appearance_preferences: { accentId?: string } }).appearance_preferences.accentId, { timeout: 15000 })
      .toBe('green');
  });
});
