// The shell in Chromium, signed in against the local Backend: panels, layout editing, pop-ups, mobile panels.

import type { Session } from '@supabase/supabase-js';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  REPO_ROOT,
  backendUnavailableReason,
  storeSession,
  createSignedInUser,
  buildAndServeClient,
  launchBrowser,
  startLocalBackend,
  type BrowserSession,
  type LocalBackend,
  type ServedClient,
} from './harness';

/** Loaded machines: the shell's first loads can take a while. */
const SLOW = { timeout: 20000, interval: 200 };

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the shell suite: ${skipReason}`);

const PANELS = ['sidebar', 'channelList', 'userBar', 'chatHeader', 'chatMessages', 'chatInput', 'mainSearch', 'quickSearch', 'contextPanel'];

describe.skipIf(!!skipReason)('application shell', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let browser: BrowserSession;
  let session: Session;

  beforeAll(async () => {
    backend = await startLocalBackend();
    client = await buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey });
    browser = await launchBrowser();
    session = (await createSignedInUser(backend, 'shell', 'Shell E2E')).session;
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

  const box = async (page: Page, panel: string) => (await page.locator(`[data-panel="${panel}"]`).boundingBox())!;
  /** Waits until the panel animations have settled. */
  const settle = (page: Page) => page.waitForTimeout(400);

  it('renders all nine panels at the default arrangement', async () => {
    const page = await openShell();
    expect(await page.getAttribute('[data-halvane-shell]', 'data-halvane-shell')).toBe('desktop');
    for (const panel of PANELS) await page.locator(`[data-panel="${panel}"]`).waitFor({ state: 'visible' });
    await settle(page);
    const header = await box(page, 'chatHeader');
    expect([header.x, header.y, header.width, header.height]).toEqual([318, 8, 644, 60]);
    expect(await page.locator('[data-header-title]').textContent()).toBe('Friends');
    expect(await page.locator('[data-list-panel="dm"]').textContent()).toContain('No conversations yet');
    expect(await page.locator('[data-context-view="active-now"]').textContent()).toContain('It is quiet for now…');
    // No conversation is open, so there is nothing to type into.
    expect(await page.getByRole('textbox', { name: 'Message' }).count()).toBe(0);
    const artifacts = join(REPO_ROOT, 'test-artifacts');
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: join(artifacts, 'shell-desktop.png') });
    await page.close();
  });

  it('"Move Panel" then a drag swaps groups b and c, and the arrangement survives a reload', async () => {
    const page = await openShell();
    await settle(page);
    const header = await box(page, 'chatHeader');
    await page.mouse.click(header.x + header.width / 2, header.y + 30, { button: 'right' });
    await page.getByRole('menuitem', { name: 'Move Panel' }).click();
    await page.waitForSelector('[data-edit-mode="on"]');

    // 60 px is under the threshold: nothing moves.
    const startX = header.x + header.width / 2;
    const startY = header.y + 30;
    await page.mouse.move(startX, startY);
    await page.mouse.down();
    await page.mouse.move(startX + 60, startY, { steps: 4 });
    await page.mouse.up();
    await settle(page);
    expect((await box(page, 'chatHeader')).x).toBe(header.x);

    await page.mouse.move(startX, startY);
    await page.mouse.down();
    await page.mouse.move(startX + 100, startY, { steps: 5 });
    await page.mouse.up();
    await expect.poll(() => page.evaluate(() => localStorage.getItem('halvane:snap_config_v8'))).not.toBeNull();
    await expect.poll(async () => [(await box(page, 'chatHeader')).x, (await box(page, 'contextPanel')).x], { timeout: 10000 }).toEqual([628, 318]);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('halvane:snap_config_v8')))!).groupOrder).toEqual(['a', 'c', 'b']);

    // A right-click leaves edit mode.
    await page.mouse.click(startX, startY, { button: 'right' });
    await page.waitForSelector('[data-edit-mode="off"]');

    await page.reload();
    await page.waitForSelector('[data-halvane-shell][data-edit-mode="off"]');
    await expect.poll(async () => [(await box(page, 'chatHeader')).x, (await box(page, 'contextPanel')).x], { timeout: 10000 }).toEqual([628, 318]);
    await page.evaluate(() => localStorage.removeItem('halvane:snap_config_v8'));
    await page.close();
  });

  it('a server icon dragged below another reorders the rail, and the order survives a reload', async () => {
    const owner = backend.client();
    await owner.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
    for (const name of ['One', 'Two', 'Three']) {
      const { error } = await owner.from('servers').insert({ display_name: name, handle: `rail_${name.toLowerCase()}_${Date.now() % 100000}`, invite_code: null });
      expect(error).toBeNull();
    }
    const page = await openShell();
    const names = () => page.locator('[data-server-rail] [data-server-id]').evaluateAll((els) => els.map((el) => el.getAttribute('aria-label')));
    await expect.poll(names, SLOW).toEqual(['One', 'Two', 'Three']);
    const one = (await page.locator('[data-server-rail] [aria-label="One"]').boundingBox())!;
    const two = (await page.locator('[data-server-rail] [aria-label="Two"]').boundingBox())!;
    await page.mouse.move(one.x + one.width / 2, one.y + one.height / 2);
    await page.mouse.down();
    await page.mouse.move(two.x + two.width / 2, two.y + two.height - 2, { steps: 8 });
    await page.waitForSelector('[data-drop-target="after"]');
    await page.mouse.up();
    await expect.poll(names, SLOW).toEqual(['Two', 'One', 'Three']);
    await page.reload();
    await page.waitForSelector('[data-halvane-shell]', { timeout: 30000 });
    await expect.poll(names, SLOW).toEqual(['Two', 'One', 'Three']);
    // Leave the account's shell as the other cases expect it: on the direct-message mode.
    await page.getByRole('button', { name: 'Home' }).click();
    await page.close();
  });

  it('a pop-up closes on an outside click but not on its trigger; Escape closes it', async () => {
    const page = await openShell();
    const trigger = page.locator('[data-halvane-popup-trigger="userbar"]');
    const popup = page.locator('[data-halvane-popup="userbar"]');
    await trigger.click();
    await popup.waitFor({ state: 'visible' });
    await page.locator('[data-panel="chatMessages"]').click();
    await popup.waitFor({ state: 'detached' });

    // A press on the trigger is not outside: its own toggle closes the pop-up and nothing reopens it.
    await trigger.click();
    await popup.waitFor({ state: 'visible' });
    await page.waitForSelector('[data-halvane-popup="userbar"][data-popup-phase="open"]');
    await trigger.click();
    await popup.waitFor({ state: 'detached' });
    await page.waitForTimeout(300);
    expect(await popup.count()).toBe(0);

    await trigger.click();
    await page.waitForSelector('[data-halvane-popup="userbar"][data-popup-phase="open"]');
    await page.keyboard.press('Escape');
    await popup.waitFor({ state: 'detached' });
    await page.close();
  });

  it('shows the five mobile panels and their tabs at 390 x 844', async () => {
    const page = await openShell({ width: 390, height: 844 });
    expect(await page.getAttribute('[data-halvane-shell]', 'data-halvane-shell')).toBe('mobile');
    expect(await page.locator('[data-mobile-panel]').count()).toBe(5);
    expect(await page.locator('[role="tab"] [data-tab-label]').allTextContents()).toEqual(['Servers', 'Feed', 'Home', 'Explore', 'You']);
    expect(await page.getAttribute('[data-halvane-shell]', 'data-mobile-index')).toBe('2');
    await page.getByRole('tab', { name: 'Feed' }).click();
    expect(await page.getAttribute('[data-halvane-shell]', 'data-mobile-index')).toBe('1');
    await page.waitForTimeout(400);
    const feed = (await page.locator('[data-mobile-panel="feed"]').boundingBox())!;
    expect(feed.x).toBeGreaterThanOrEqual(0);
    expect(feed.x).toBeLessThan(30);
    await page.close();
  });
});
