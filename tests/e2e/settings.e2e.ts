// The settings screen in Chromium against the local Backend: entry points open it on their tab, the
// navigation works by keyboard alone, Escape closes it, the compact layout at a narrow window, values saved
// in a section survive a reload, and an accessibility check finds no serious or critical violations.

import type { Session } from '@supabase/supabase-js';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  backendUnavailableReason,
  buildAndServeClient,
  createSignedInUser,
  launchBrowser,
  seriousAccessibilityViolations,
  startLocalBackend,
  storeSession,
  type BrowserSession,
  type LocalBackend,
  type ServedClient,
} from './harness';

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the settings suite: ${skipReason}`);

describe.skipIf(!!skipReason)('settings screen', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let browser: BrowserSession;
  let session: Session;
  let userId: string;

  beforeAll(async () => {
    backend = await startLocalBackend();
    client = await buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey });
    browser = await launchBrowser();
    ({ session, id: userId } = await createSignedInUser(backend, 'settings', 'Settings E2E'));
  });

  afterAll(async () => {
    await browser?.close();
    await client?.close();
    await backend?.stop();
  });

  async function openShell(viewport = { width: 1280, height: 800 }): Promise<Page> {
    const page = await browser.context.newPage();
    await page.setViewportSize(viewport);
    await storeSession(page, client.url, session);
    await page.goto(`${client.url}/(shell)`);
    await page.waitForSelector('[data-halvane-shell]', { timeout: 30000 });
    return page;
  }

  async function fromUserMenu(page: Page, item: string): Promise<void> {
    await page.getByRole('button', { name: 'User actions' }).click();
    await page.getByRole('menuitem', { name: item, exact: true }).click();
    await page.waitForSelector('[data-main-view="settings"]');
  }

  const screenState = (page: Page) =>
    page.evaluate(() => {
      const root = document.querySelector('[data-main-view="settings"]');
      return {
        tab: root?.getAttribute('data-settings-tab'),
        layout: root?.getAttribute('data-settings-layout'),
        title: document.querySelector('[data-settings-title]')?.textContent ?? null,
      };
    });

  it('opens from each entry point on its tab; the first opening shows "My Account"; Escape closes', async () => {
    const page = await openShell();
    await fromUserMenu(page, 'Settings');
    expect(await screenState(page)).toEqual({ tab: 'account', layout: 'wide', title: 'My Account' });
    await page.waitForSelector('[data-settings-section="account"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-main-view="settings"]', { state: 'detached' });

    // Escape with a pop-up open over the settings closes the pop-up only.
    await fromUserMenu(page, 'Settings');
    await page.getByRole('button', { name: 'User actions' }).click();
    await page.getByRole('menuitem', { name: 'Account Settings', exact: true }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('menuitem', { name: 'Account Settings', exact: true }).waitFor({ state: 'hidden' });
    expect(await page.locator('[data-main-view="settings"]').count()).toBe(1);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-main-view="settings"]', { state: 'detached' });

    for (const [item, tab, title] of [
      ['Profile Settings', 'profile', 'My Profile'],
      ['Voice & Video', 'voice', 'Voice & Video'],
      ['Appearance', 'appearance', 'Appearance'],
      ['Account Settings', 'account', 'My Account'],
    ]) {
      await fromUserMenu(page, item);
      expect(await screenState(page)).toMatchObject({ tab, title });
      await page.locator('[data-settings-nav]').first().focus();
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-main-view="settings"]', { state: 'detached' });
    }
    await page.close();
  });

  it('walks the navigation by keyboard with a visible focus ring, and a saved value survives a reload', async () => {
    const page = await openShell();
    await fromUserMenu(page, 'Settings');
    await page.locator('[data-settings-nav="profile"]').focus();
    const seen: string[] = [];
    for (let i = 0; i < 40 && seen.length < 7; i++) {
      const focused = await page.evaluate(() => {
        const el = document.activeElement as HTMLElement | null;
        const key = el?.getAttribute('data-settings-nav');
        return key ? { key, outline: getComputedStyle(el!).outlineStyle } : null;
      });
      if (focused && !seen.includes(focused.key)) {
        // The first was focused by the script; the rest by Tab.
        if (seen.length) expect(focused.outline).toBe('solid');
        seen.push(focused.key);
      }
      await page.keyboard.press('Tab');
    }
    expect(seen).toEqual(['profile', 'account', 'devices', 'content', 'marketing', 'appearance', 'voice']);

    // Enter on a tab opens it; its sub-list follows and a sub-entry is reachable.
    await page.locator('[data-settings-nav="marketing"]').focus();
    await page.keyboard.press('Enter');
    expect(await screenState(page)).toMatchObject({ tab: 'marketing', title: 'Marketing' });
    const optIn = page.getByRole('switch', { name: 'Product updates and offers' });
    await optIn.focus();
    await page.keyboard.press('Space');
    await expect.poll(async () => (await backend.client({ serviceRole: true }).from('users').select('marketing_emails_enabled').eq('auth_id', session.user.id).single()).data?.marketing_emails_enabled, { timeout: 15000 }).toBe(true);

    await page.reload();
    await page.waitForSelector('[data-halvane-shell]', { timeout: 30000 });
    await fromUserMenu(page, 'Settings');
    expect(await screenState(page)).toMatchObject({ tab: 'marketing' });
    await expect.poll(() => page.getByRole('switch', { name: 'Product updates and offers' }).isChecked(), { timeout: 15000 }).toBe(true);
    await page.close();
  });

  it('keeps the adult-content choice across a reload', async () => {
    const page = await openShell();
    await fromUserMenu(page, 'Settings');
    await page.click('[data-settings-nav="content"]');
    const nsfw = page.getByRole('switch', { name: 'NSFW Content' });
    expect(await nsfw.isEnabled()).toBe(true);
    // The switch follows the saved row, not the click.
    await nsfw.click();
    await expect.poll(async () => (await backend.client({ serviceRole: true }).from('users').select('nsfw_enabled').eq('auth_id', session.user.id).single()).data?.nsfw_enabled, { timeout: 15000 }).toBe(true);
    await page.reload();
    await page.waitForSelector('[data-halvane-shell]', { timeout: 30000 });
    await fromUserMenu(page, 'Settings');
    expect(await screenState(page)).toMatchObject({ tab: 'content', title: 'Content & Safety' });
    await expect.poll(() => page.getByRole('switch', { name: 'NSFW Content' }).isChecked(), { timeout: 15000 }).toBe(true);
    await page.close();
  });

  it('switches the profile tab to per-server profiles and keeps a server nickname across a reload', async () => {
    const admin = backend.client({ serviceRole: true });
    const servers: Record<string, number> = {};
    for (const name of ['Alpha Hall', 'Beta Hall']) {
      const made = await admin.from('servers').insert({ display_name: name, visibility: 'private', owner_id: userId }).select('id').single();
      if (made.error) throw made.error;
      servers[name] = (made.data as { id: number }).id;
      const joined = await admin.from('server_members').insert({ server_id: servers[name], user_id: userId, role: 'owner' });
      if (joined.error && joined.error.code !== '23505') throw joined.error;
    }
    const serverOption = (page: Page, name: string) => page.getByRole('list', { name: 'Servers' }).getByRole('button', { name, exact: true });
    const openPerServer = async (page: Page) => {
      await fromUserMenu(page, 'Profile Settings');
      await page.getByRole('group', { name: 'Profile mode' }).getByRole('button', { name: 'Per-server Profiles' }).click();
      expect(await page.getAttribute('[data-settings-sub="server-profiles"]', 'aria-current')).toBe('location');
    };

    const page = await openShell();
    await fromUserMenu(page, 'Profile Settings');
    expect(await page.getByRole('group', { name: 'Profile mode' }).getByRole('button', { name: 'Main Profile' }).getAttribute('aria-pressed')).toBe('true');
    await page.waitForSelector('[data-settings-section="profile"]');
    await openPerServer(page);
    expect(await page.locator('[data-settings-section="profile"]').count()).toBe(0);
    const picker = page.locator('[data-server-picker]');
    await expect.poll(() => picker.innerText(), { timeout: 15000 }).toMatch(/Alpha Hall\s*v/);
    await picker.click();
    expect(await picker.innerText()).toMatch(/\^/);
    await serverOption(page, 'Beta Hall').click();
    expect(await picker.innerText()).toMatch(/Beta Hall\s*v/);

    const section = page.locator(`[data-settings-section="server-profile"][data-server-id="${servers['Beta Hall']}"]`);
    await section.getByText('Override your display name in Beta Hall.').waitFor();
    await section.getByRole('switch', { name: 'Use Server Profile' }).check();
    const field = section.getByRole('textbox', { name: 'SERVER DISPLAY NAME' });
    expect(await field.getAttribute('placeholder')).toBe('How people in this server see you');
    await field.fill('Beta Me');
    await section.getByRole('button', { name: 'Save Server Profile' }).click();
    const alert = page.getByRole('alertdialog');
    expect(await alert.innerText()).toContain('Your server profile was updated.');
    await alert.getByRole('button', { name: 'OK' }).click();
    const saved = await admin.from('server_nicknames').select('server_id, nickname, enabled').eq('user_id', userId);
    expect(saved.data).toEqual([{ server_id: servers['Beta Hall'], nickname: 'Beta Me', enabled: true }]);

    await page.reload();
    await page.waitForSelector('[data-halvane-shell]', { timeout: 30000 });
    await openPerServer(page);
    await picker.click();
    await serverOption(page, 'Beta Hall').click();
    await expect.poll(() => section.getByRole('textbox', { name: 'SERVER DISPLAY NAME' }).inputValue(), { timeout: 15000 }).toBe('Beta Me');
    expect(await section.getByRole('switch', { name: 'Use Server Profile' }).isChecked()).toBe(true);
    // The other server has no override.
    await picker.click();
    await serverOption(page, 'Alpha Hall').click();
    await page.locator(`[data-settings-section="server-profile"][data-server-id="${servers['Alpha Hall']}"]`).waitFor();
    expect(await page.getByRole('switch', { name: 'Use Server Profile' }).isChecked()).toBe(false);
    await page.close();
  });

  it('highlights the section scrolled into view and scrolls to a chosen one', async () => {
    const page = await openShell({ width: 1280, height: 780 });
    await fromUserMenu(page, 'Account Settings');
    await page.waitForSelector('[data-settings-block="DANGER ZONE"]');
    await page.click('[data-settings-sub="danger-zone"]');
    expect(await page.getAttribute('[data-settings-sub="danger-zone"]', 'aria-current')).toBe('location');
    await expect.poll(() => page.locator('[data-settings-content]').evaluate((el) => el.scrollTop), { timeout: 5000 }).toBeGreaterThan(0);
    await page.waitForTimeout(900);
    await page.locator('[data-settings-content]').evaluate((el) => el.scrollTo({ top: 0 }));
    await expect.poll(() => page.getAttribute('[data-settings-sub="email"]', 'aria-current'), { timeout: 5000 }).toBe('location');
    await page.close();
  });

  it('shows the compact index below 720 points and the navigation column at 720', async () => {
    // The desktop shell is chosen at start; the settings follow the window as it narrows.
    const page = await openShell();
    await fromUserMenu(page, 'Settings');
    await page.setViewportSize({ width: 719, height: 800 });
    await expect.poll(async () => (await screenState(page)).layout).toBe('compact');
    const index = page.locator('[data-settings-index]');
    expect(await index.innerText()).toMatch(/Settings[\s\S]*PROFILE[\s\S]*ACCOUNT SETTINGS[\s\S]*APP SETTINGS[\s\S]*Sign Out/);
    await page.click('[data-settings-row="devices"]');
    expect(await screenState(page)).toMatchObject({ title: 'Device Management', layout: 'compact' });
    await page.getByRole('button', { name: 'Back', exact: true }).click();
    await index.waitFor();

    await page.setViewportSize({ width: 720, height: 800 });
    await expect.poll(async () => (await screenState(page)).layout).toBe('wide');
    expect(await page.locator('nav[aria-label="Settings sections"]').isVisible()).toBe(true);

    await page.setViewportSize({ width: 719, height: 800 });
    await page.getByRole('button', { name: 'Back to profile' }).click();
    await page.waitForSelector('[data-main-view="settings"]', { state: 'detached' });
    await page.close();
  });

  it('has no serious or critical accessibility violations on the settings screen', async () => {
    const page = await openShell();
    await fromUserMenu(page, 'Account Settings');
    await page.waitForSelector('[data-settings-block="DANGER ZONE"]');
    const violations: string[] = [];
    const check = async (where: string) => {
      const found = await seriousAccessibilityViolations(page, '[data-main-view="settings"]');
      violations.push(...found.map((v) => `${where}: ${v}`));
    };
    for (const tab of ['account', 'profile', 'devices', 'content', 'marketing', 'appearance', 'voice']) {
      await page.click(`[data-settings-nav="${tab}"]`);
      await page.waitForSelector(`[data-settings-section="${tab}"]`, { state: 'attached', timeout: 30000 });
      await check(tab);
    }
    // The per-server mode with its picker open.
    await page.click('[data-settings-nav="profile"]');
    await page.getByRole('group', { name: 'Profile mode' }).getByRole('button', { name: 'Per-server Profiles' }).click();
    await page.click('[data-server-picker]');
    await check('per-server profiles');
    expect(violations).toEqual([]);
    await page.close();
  });
});
