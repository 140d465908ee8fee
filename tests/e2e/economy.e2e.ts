// The token economy in Chromium against the local Backend serving the client: a member buys a token pack
// through the local pay page and sees the balance, upgrades the key tier with tokens; the owner defines a
// membership tier in the server settings; the member buys it and the gated channel opens, while another
// member still sees it locked.

import type { Session } from '@supabase/supabase-js';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  backendUnavailableReason,
  createSignedInUser,
  launchBrowser,
  startBackendServingClient,
  storeSession,
  type BrowserSession,
  type LocalBackend,
  type ServedClient,
} from './harness';

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the token economy suite: ${skipReason}`);

interface Member {
  id: string;
  session: Session;
}

describe.skipIf(!!skipReason)('token economy', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let ownerBrowser: BrowserSession;
  let buyerBrowser: BrowserSession;
  let owner: Member;
  let buyer: Member;
  let bystander: Member;
  let serverId: number;

  beforeAll(async () => {
    ({ backend, client } = await startBackendServingClient());
    [owner, buyer, bystander] = await Promise.all([
      createSignedInUser(backend, 'owner', 'Owner'),
      createSignedInUser(backend, 'buyer', 'Buyer'),
      createSignedInUser(backend, 'peer', 'Peer'),
    ]);
    [ownerBrowser, buyerBrowser] = await Promise.all([launchBrowser(), launchBrowser()]);
    const ownerClient = backend.client();
    await ownerClient.auth.setSession(owner.session);
    const { data, error } = await ownerClient.from('servers').insert({ display_name: 'Token Guild', visibility: 'public' }).select('id').single();
    if (error) throw error;
    serverId = (data as { id: number }).id;
    const service = backend.client({ serviceRole: true });
    for (const m of [buyer, bystander]) {
      const joined = await service.from('server_members').insert({ server_id: serverId, user_id: m.id, role: 'member' });
      if (joined.error) throw joined.error;
    }
  }, 240_000);

  afterAll(async () => {
    await ownerBrowser?.close();
    await buyerBrowser?.close();
    await client?.close();
    await backend?.stop();
  });

  async function open(browser: BrowserSession, user: Member, state: Record<string, unknown>): Promise<Page> {
    const page = browser.page;
    await storeSession(page, client.url, user.session, {
      userId: user.id,
      state: { mode: 'servers', selectedServerId: serverId, selectedChannelId: null, mainContentView: 'default', ...state },
    });
    await page.goto(`${client.url}/(shell)`);
    return page;
  }

  const dismissAlert = async (page: Page, title: string) => {
    const alert = page.locator('#halvane-themed-alert');
    await alert.waitFor({ timeout: 20000 });
    expect(await alert.textContent()).toContain(title);
    await alert.getByRole('button', { name: 'OK' }).click();
  };

  it('buys a token pack through the pay page and spends on a key tier', async () => {
    const page = await open(buyerBrowser, buyer, { mode: 'dm' });
    await page.getByRole('button', { name: 'Shop', exact: true }).click({ timeout: 30000 });
    await page.waitForSelector('[data-main-view="shop"]', { timeout: 30000 });
    expect(await page.getAttribute('[data-token-balance]', 'data-token-balance')).toBe('0');
    await page.click('[data-token-pack="token_pack_2500"]');
    await page.getByRole('button', { name: 'Buy for $25.00' }).click();
    await page.waitForURL(/\/pay\/checkout\//, { timeout: 20000 });
    await page.getByRole('button', { name: 'Pay' }).click();
    await dismissAlert(page, 'Payment received');
    expect(new URL(page.url()).search).toBe('');
    await page.getByRole('button', { name: 'Shop', exact: true }).click({ timeout: 30000 });
    await page.waitForSelector('[data-main-view="shop"] [data-token-balance="2500"]', { timeout: 20000 });

    await page.getByRole('button', { name: 'Key Tier', exact: true }).click();
    await page.waitForSelector('[data-key-tier="silver"]', { timeout: 30000 });
    await page.locator('[data-key-tier="silver"]').getByRole('button', { name: '100 tokens / mo' }).click();
    await page.getByRole('button', { name: 'Pay now - 100 tokens' }).click();
    await dismissAlert(page, 'Key upgraded');
    await page.waitForSelector('[data-key-tier="silver"] >> text=Current Plan');

    // The Key Tier route screen returns to the shell with its back arrow.
    await page.goto(`${client.url}/(shell)/tiers`);
    await page.waitForSelector('[data-tiers-screen] [data-key-tier="silver"] >> text=Current Plan', { timeout: 30000 });
    await page.getByRole('button', { name: 'Back', exact: true }).click();
    await page.waitForURL((url) => url.pathname === '/(shell)' || url.pathname === '/(shell)/', { timeout: 20000 });
    await page.waitForSelector('[data-halvane-shell]', { timeout: 30000 });
  }, 120_000);

  it('lets the owner define a membership tier that opens a gated channel to its buyer only', async () => {
    const ownerPage = await open(ownerBrowser, owner, {});
    await ownerPage.click('[data-halvane-popup-trigger="server-header"]', { timeout: 30000 });
    await ownerPage.getByRole('menuitem', { name: 'Server Settings' }).click();
    await ownerPage.getByRole('button', { name: 'Overview', exact: true }).click({ timeout: 30000 });
    await ownerPage.getByRole('button', { name: '+ Add Paid Tier' }).click();
    await ownerPage.getByPlaceholder('Supporter', { exact: true }).fill('Gold Club');
    await ownerPage.getByPlaceholder('499').fill('499');
    await ownerPage.getByText("You receive 449 tokens after Halvane's 10% fee.").waitFor();
    await ownerPage.getByRole('button', { name: 'Save' }).click();
    await ownerPage.waitForSelector('[data-tier-row="Gold Club"]', { timeout: 20000 });
    expect(await ownerPage.textContent('[data-tier-row="Gold Club"]')).toContain('Gold Club - 499 tokens/mo');

    const ownerClient = backend.client();
    await ownerClient.auth.setSession(owner.session);
    const tier = await ownerClient.from('subscription_tiers').select('id').eq('server_id', serverId).single();
    const made = await ownerClient.rpc('manage_server_channel', {
      p_server_id: serverId, p_name: 'vip', p_type: 'text', p_position: 1, p_tier_id: (tier.data as { id: number }).id, p_channel_id: null,
    });
    if (made.error) throw made.error;

    const page = await open(buyerBrowser, buyer, {});
    const vip = page.locator('[data-halvane-channel-id]', { hasText: 'vip' });
    await vip.waitFor({ timeout: 30000 });
    expect(await vip.getAttribute('data-can-access')).toBe('false');
    await page.click('[data-halvane-popup-trigger="server-header"]');
    await page.getByRole('menuitem', { name: 'Membership' }).click();
    await page.locator('[data-membership-tier="Gold Club"]').getByRole('button', { name: '499 tokens / mo' }).click();
    await page.getByRole('button', { name: 'Pay now - 499 tokens' }).click();
    await dismissAlert(page, 'Membership active');
    await page.waitForSelector('[data-halvane-channel-id][data-can-access="true"]:has-text("vip")', { timeout: 20000 });

    const peer = await open(ownerBrowser, bystander, {});
    const locked = peer.locator('[data-halvane-channel-id]', { hasText: 'vip' });
    await locked.waitFor({ timeout: 30000 });
    expect(await locked.getAttribute('data-can-access')).toBe('false');

    // The membership route shows the tier's own price whatever the address says, joins, and goes back.
    const service = backend.client({ serviceRole: true });
    const funded = await service.from('users').update({ token_balance: 499 }).eq('auth_id', bystander.id);
    if (funded.error) throw funded.error;
    const tierId = (tier.data as { id: number }).id;
    await peer.goto(`${client.url}/(shell)/subscribe?serverName=Token%20Guild&price=1&tierId=${tierId}`);
    await peer.getByRole('button', { name: 'Join for 499 tokens/mo' }).click({ timeout: 30000 });
    await dismissAlert(peer, 'Membership active');
    await peer.waitForSelector('[data-halvane-channel-id][data-can-access="true"]:has-text("vip")', { timeout: 30000 });
  }, 180_000);
});
