// Two accounts on one browser profile against the local Backend: adding the second from the account-switch
// screen, switching back and forth from the user menu and from the screen, each account seeing only its own
// servers, conversations and unread counts, and a message for the first account that arrives while the second
// is shown.

import { randomUUID } from 'node:crypto';
import type { SupabaseClient } from '@supabase/supabase-js';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  backendUnavailableReason,
  buildAndServeClient,
  launchBrowser,
  seriousAccessibilityViolations,
  startLocalBackend,
  waitForPath,
  type BrowserSession,
  type LocalBackend,
  type ServedClient,
} from './harness';

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the account switcher suite: ${skipReason}`);

interface Account {
  id: string;
  email: string;
  username: string;
  password: string;
  name: string;
}

describe.skipIf(!!skipReason)('account switcher', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let browser: BrowserSession;
  let anna: Account;
  let bert: Account;
  let cleo: Account;
  let groupKey: string;
  let cleoClient: SupabaseClient;

  async function account(prefix: string, name: string): Promise<Account> {
    const tag = randomUUID().slice(0, 8);
    const email = `${prefix}-${tag}@example.test`;
    const username = `${prefix}_${tag}`;
    const password = `Pw-${randomUUID()}!`;
    const { id } = await backend.createUser(email, password, { username, display_name: name, age_range: '18_plus' });
    return { id, email, username, password, name };
  }

  async function signedIn(who: Account): Promise<SupabaseClient> {
    const made = backend.client();
    const { error } = await made.auth.signInWithPassword({ email: who.email, password: who.password });
    if (error) throw error;
    return made;
  }

  beforeAll(async () => {
    backend = await startLocalBackend();
    client = await buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey });
    browser = await launchBrowser();
    [anna, bert, cleo] = await Promise.all([account('anna', 'Anna'), account('bert', 'Bert'), account('cleo', 'Cleo')]);
    const admin = backend.client({ serviceRole: true });
    const friends = await admin.from('friendships').insert({ requester_id: cleo.id, recipient_id: anna.id, status: 'accepted' });
    if (friends.error) throw friends.error;
    for (const [who, server] of [
      [anna, 'Anna Harbor'],
      [bert, 'Bert Workshop'],
    ] as const) {
      const made = await (await signedIn(who))
        .from('servers')
        .insert({ display_name: server, visibility: 'private', invite_code: randomUUID().replace(/-/g, '').slice(0, 8) });
      if (made.error) throw made.error;
    }
    cleoClient = await signedIn(cleo);
    const group = await cleoClient.rpc('create_dm_group_chat', { p_member_ids: [anna.id], p_name: 'Harbor talk' });
    if (group.error) throw group.error;
    groupKey = `group:${(group.data as Array<{ id: number }>)[0].id}`;
  }, 240_000);

  afterAll(async () => {
    await browser?.close();
    await client?.close();
    await backend?.stop();
  });

  const server = (page: Page, name: string) => page.locator(`[data-server-rail] [aria-label="${name}"]`);
  const groupRow = (page: Page) => page.locator(`[data-dm-row="${groupKey}"]`);
  const field = (page: Page, label: string) => page.getByLabel(label, { exact: true });

  async function signInOnScreen(page: Page, who: Account) {
    await page.waitForSelector('[data-route="/(auth)/login"]', { timeout: 30000 });
    await field(page, 'EMAIL OR USERNAME').fill(who.email);
    await field(page, 'PASSWORD').fill(who.password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await waitForPath(page, '/(shell)', 60000);
  }

  /** Waits until the shell shows `who` (own server listed) and none of the other account's servers. */
  async function showsOnly(page: Page, who: Account, own: string, other: string) {
    await page.locator('[data-user-bar]').filter({ hasText: who.name }).waitFor({ timeout: 60000 });
    await server(page, own).waitFor({ timeout: 60000 });
    expect(await server(page, other).count()).toBe(0);
  }

  async function openSwitchMenu(page: Page) {
    await page.getByRole('button', { name: 'User actions' }).click();
    await page.getByRole('menuitem', { name: 'Switch Account' }).click();
    await page.getByRole('group', { name: 'Saved accounts' }).waitFor();
  }

  async function quickSwitchTo(page: Page, who: Account) {
    await openSwitchMenu(page);
    await page.locator(`[data-switch-account-menu] [data-saved-account="${who.id}"]`).click();
  }

  it('keeps two accounts apart while switching; a message for the first while the second is shown counts only for the first', async () => {
    const page = browser.page;
    await page.goto(`${client.url}/login`);
    await signInOnScreen(page, anna);
    await showsOnly(page, anna, 'Anna Harbor', 'Bert Workshop');
    await groupRow(page).waitFor({ timeout: 60000 });

    // The second account is added from the account-switch screen.
    await openSwitchMenu(page);
    expect(await seriousAccessibilityViolations(page, '[data-halvane-popup="userbar"]')).toEqual([]);
    await page.getByRole('menuitem', { name: 'Add or Manage Accounts' }).click();
    await waitForPath(page, '/account-switch');
    await page.getByRole('heading', { name: 'Choose an account' }).waitFor();
    const annaRow = page.locator(`[data-saved-account="${anna.id}"]`);
    await annaRow.getByText('Current').waitFor({ timeout: 30000 });
    expect(await annaRow.innerText()).toContain(`@${anna.username}`);
    expect(await seriousAccessibilityViolations(page, '[data-route="/account-switch"]')).toEqual([]);
    await page.getByRole('button', { name: /Sign in with another account/ }).click();
    await waitForPath(page, '/login', 30000);
    expect(new URL(page.url()).searchParams.get('mode')).toBe('signin');
    await signInOnScreen(page, bert);
    await showsOnly(page, bert, 'Bert Workshop', 'Anna Harbor');
    expect(await groupRow(page).count()).toBe(0);

    // Back and forth from the user menu, without leaving the shell.
    await quickSwitchTo(page, anna);
    await showsOnly(page, anna, 'Anna Harbor', 'Bert Workshop');
    await groupRow(page).waitFor({ timeout: 60000 });
    expect(await groupRow(page).locator('[data-unread-badge]').count()).toBe(0);
    expect(new URL(page.url()).pathname).toBe('/(shell)');

    await quickSwitchTo(page, bert);
    await showsOnly(page, bert, 'Bert Workshop', 'Anna Harbor');

    // While the second account is shown, the first one receives a group message.
    const text = `while you were away ${randomUUID().slice(0, 6)}`;
    const sent = await cleoClient.rpc('send_dm_group_message', { p_group_chat_id: Number(groupKey.slice('group:'.length)), p_plaintext: text });
    if (sent.error) throw sent.error;
    await page.waitForTimeout(3000);
    expect(await page.getByText(text).count()).toBe(0);
    expect(await groupRow(page).count()).toBe(0);
    expect(await page.locator('[data-unread-badge]').count()).toBe(0);

    // Back to the first account through the account-switch screen: its conversation now counts one unread.
    await openSwitchMenu(page);
    await page.getByRole('menuitem', { name: 'Add or Manage Accounts' }).click();
    await waitForPath(page, '/account-switch');
    await page.locator(`[data-saved-account="${bert.id}"]`).getByText('Current').waitFor({ timeout: 30000 });
    await page.locator(`[data-saved-account="${anna.id}"] button`).first().click();
    await waitForPath(page, '/(shell)', 60000);
    await showsOnly(page, anna, 'Anna Harbor', 'Bert Workshop');
    await expect.poll(() => groupRow(page).locator('[data-unread-badge]').textContent(), { timeout: 60000 }).toBe('1');
    await groupRow(page).click();
    await page.locator('[data-message-text]', { hasText: text }).waitFor({ timeout: 60000 });

    // The second account never counted it, after the round trip either.
    await quickSwitchTo(page, bert);
    await showsOnly(page, bert, 'Bert Workshop', 'Anna Harbor');
    await page.waitForTimeout(1000);
    expect(await page.locator('[data-unread-badge]').count()).toBe(0);
    expect(await page.getByText(text).count()).toBe(0);

    // Saved sessions are kept sealed: no token of either account is readable in the page's storage.
    const stored = await page.evaluate(() => Object.entries(localStorage).filter(([key]) => key.startsWith('halvane.secure.halvane.saved')));
    expect(stored.map(([key]) => key).sort()).toEqual(['halvane.secure.halvane.savedAccountSessions.v1', 'halvane.secure.halvane.savedAccounts.v1']);
    for (const [, value] of stored) {
      expect(value.startsWith('hv1:')).toBe(true);
      expect(value).not.toContain('refresh');
    }
  }, 360_000);
});
