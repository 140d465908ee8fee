// People in Chromium against the local Backend, two users in separate browsers: a friend request from the
// user action menu, the badge and acceptance, both lists live, presence and a changed name followed live,
// and a block that stops the blocked user's requests.

import type { Session } from '@supabase/supabase-js';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  createSignedInUser,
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
if (skipReason) console.warn(`[e2e] skipping the people suite: ${skipReason}`);

interface Account {
  id: string;
  username: string;
  session: Session;
}

describe.skipIf(!!skipReason)('people', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let anna: Account;
  let bert: Account;
  let serverId: number;
  let channelId: number;
  const browsers: BrowserSession[] = [];
  let pageA: Page;
  let pageB: Page;

  async function account(prefix: string, name: string): Promise<Account> {
    const { id, username, session } = await createSignedInUser(backend, prefix, name);
    return { id, username, session };
  }

  async function open(user: Account, state: Record<string, unknown>, ready: string): Promise<Page> {
    const browser = await launchBrowser();
    browsers.push(browser);
    const page = browser.page;
    page.on('dialog', (dialog) => void dialog.accept());
    await storeSession(page, client.url, user.session, { userId: user.id, state });
    await page.goto(`${client.url}/(shell)`);
    await page.waitForSelector(ready, { timeout: 60000 });
    return page;
  }

  /** Reads the themed alert's text and closes it. */
  async function alertText(page: Page): Promise<string> {
    const alert = page.getByRole('alertdialog');
    await alert.waitFor({ timeout: 15000 });
    const text = await alert.innerText();
    await alert.getByRole('button', { name: 'OK' }).click();
    return text;
  }

  const tab = (page: Page, name: RegExp) => page.getByRole('tab', { name });
  const friendRow = (page: Page, user: Account) => page.locator(`[data-main-view="friends"] [data-friend-row="${user.id}"]`);

  beforeAll(async () => {
    backend = await startLocalBackend();
    [client, anna, bert] = await Promise.all([
      buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey }),
      account('anna', 'Anna'),
      account('bert', 'Bert'),
    ]);
    const admin = backend.client({ serviceRole: true });
    const owner = backend.client();
    await owner.auth.setSession(anna.session);
    const made = await owner.from('servers').insert({ display_name: 'Meet', visibility: 'private' }).select('id').single();
    if (made.error) throw made.error;
    serverId = (made.data as { id: number }).id;
    const joined = await admin.from('server_members').insert({ server_id: serverId, user_id: bert.id, role: 'member' });
    if (joined.error) throw joined.error;
    const channel = await admin.from('channels').insert({ server_id: serverId, name: 'lobby', type: 'text' }).select('id').single();
    if (channel.error) throw channel.error;
    channelId = (channel.data as { id: number }).id;
    // A plain row by Bert: what the list shows of its author does not depend on encryption.
    const posted = await admin.from('messages').insert({ channel_id: channelId, sender_id: bert.id, ciphertext: 'hello from bert' });
    if (posted.error) throw posted.error;
  }, 240_000);

  afterAll(async () => {
    for (const browser of browsers) await browser.close().catch(() => undefined);
    await client?.close();
    await backend?.stop();
  });

  it('sends a request from the user menu; the other side sees the badge, accepts, and both lists follow live', async () => {
    [pageA, pageB] = await Promise.all([
      open(anna, { mode: 'servers', selectedServerId: serverId, selectedChannelId: channelId, mainContentView: 'default' }, '[data-message-author]'),
      open(bert, { mode: 'dm', mainContentView: 'friends', selectedDmUserId: null }, '[data-main-view="friends"]'),
    ]);
    // Let both shells' feeds subscribe.
    await pageA.waitForTimeout(1500);

    const author = pageA.locator('[data-message-author]', { hasText: 'Bert' }).first();
    await author.click();
    const menu = pageA.getByRole('menu', { name: 'Actions for Bert' });
    await menu.getByRole('menuitem', { name: 'Add Friend' }).click();
    expect(await alertText(pageA)).toContain('Friend request sent to Bert!');

    // Bert: the DM list's friends badge and the Pending tab count, then accepts.
    await expect.poll(() => pageB.locator('[data-friends-badge]').textContent(), { timeout: 15000 }).toBe('1');
    await tab(pageB, /^Pending/).click();
    const incoming = friendRow(pageB, anna);
    await incoming.waitFor();
    expect(await incoming.innerText()).toContain('Incoming request');
    await incoming.getByRole('button', { name: 'Accept' }).click();
    await expect.poll(() => pageB.locator('[data-friends-badge]').count(), { timeout: 15000 }).toBe(0);
    await tab(pageB, /^All/).click();
    await friendRow(pageB, anna).waitFor({ timeout: 15000 });

    // Anna's menu on Bert now offers removing the friend.
    await author.click();
    await expect.poll(() => pageA.getByRole('menu', { name: 'Actions for Bert' }).getByRole('menuitem').allInnerTexts(), { timeout: 15000 }).toEqual([
      'View Profile',
      'Send Message',
      'Remove Friend',
      'Report User',
      'Block',
    ]);
    await pageA.keyboard.press('Escape');

    // Anna's friends view shows Bert without a reload.
    await pageA.getByRole('button', { name: 'Home' }).click();
    await tab(pageA, /^All/).click();
    await friendRow(pageA, bert).waitFor({ timeout: 15000 });
  }, 240_000);

  it('follows the other user\'s presence and name live', async () => {
    // Bert chooses Do Not Disturb in the user pop-up.
    const started = Date.now();
    await pageB.getByRole('button', { name: 'User actions' }).click();
    await pageB.locator('[data-presence-picker] > button').click();
    await pageB.locator('[data-presence-option="dnd"]').click();
    expect(await pageB.locator('[data-own-status]').innerText()).toBe('Do Not Disturb');
    await friendRow(pageA, bert).locator('[data-presence-dot="dnd"]').waitFor({ timeout: 15000 });
    console.log(`[people] presence change seen by the friend after ${Date.now() - started} ms (click to dot)`);

    // Bert's new display name reaches Anna's open channel without a reload.
    const renamer = backend.client();
    await renamer.auth.setSession(bert.session);
    await pageA.locator(`[data-server-id="${serverId}"]`).click();
    await pageA.locator('[data-channel-list] button[data-halvane-context-menu="channel"]', { hasText: 'lobby' }).click();
    await pageA.locator('[data-message-author]', { hasText: 'Bert' }).first().waitFor({ timeout: 30000 });
    const renamed = await renamer.from('users').update({ display_name: 'Bertram' }).eq('auth_id', bert.id);
    expect(renamed.error).toBeNull();
    await pageA.locator('[data-message-author]', { hasText: 'Bertram' }).first().waitFor({ timeout: 15000 });

    // Bert's own row changed elsewhere (another device) reaches Bert's open shell.
    const elsewhere = await renamer.from('users').update({ presence: 'idle', last_seen: new Date().toISOString() }).eq('auth_id', bert.id);
    expect(elsewhere.error).toBeNull();
    await expect.poll(() => pageB.locator('[data-own-status]').innerText(), { timeout: 15000 }).toBe('Idle');
    expect(await pageB.locator('[data-user-bar]').innerText()).toContain('Bertram');
  }, 120_000);

  it('blocks: the blocked user can no longer send a friend request', async () => {
    await pageA.getByRole('button', { name: 'Home' }).click();
    await tab(pageA, /^All/).click();
    await friendRow(pageA, bert).getByRole('button', { name: 'More actions for Bertram' }).click();
    await pageA.getByRole('menuitem', { name: 'Block' }).click();
    await tab(pageA, /^Blocked/).click();
    await friendRow(pageA, bert).waitFor({ timeout: 15000 });
    // Bert's lists lose Anna live.
    await expect.poll(() => friendRow(pageB, anna).count(), { timeout: 15000 }).toBe(0);

    // Bert finds Anna in Add Friend: marked "Blocked", nothing to press.
    await tab(pageB, /^Add Friend/).click();
    await pageB.getByRole('textbox', { name: 'Username or email' }).fill(anna.username);
    await pageB.getByRole('button', { name: 'Search' }).click();
    const result = friendRow(pageB, anna);
    await result.waitFor({ timeout: 15000 });
    expect(await result.getByRole('button').innerText()).toBe('Blocked');
    expect(await result.getByRole('button').isDisabled()).toBe(true);
    // and the Backend refuses the request itself.
    const direct = backend.client();
    await direct.auth.setSession(bert.session);
    const { error } = await direct.from('friendships').insert({ requester_id: bert.id, recipient_id: anna.id, status: 'pending' });
    expect(error?.code).toBe('42501');
  }, 120_000);

  it('signing out clears the stored presence', async () => {
    const admin = backend.client({ serviceRole: true });
    const presenceOf = async () => ((await admin.from('users').select('presence').eq('auth_id', bert.id).single()).data as { presence: string | null }).presence;
    expect(await presenceOf()).toBe('idle');
    await pageB.getByRole('button', { name: 'User actions' }).click();
    await pageB.getByRole('menuitem', { name: 'Sign Out' }).click();
    await pageB.waitForSelector('[data-route="/(auth)/login"]', { timeout: 15000 });
    expect(await presenceOf()).toBeNull();
  }, 60_000);

  it('closing the window clears the stored presence', async () => {
    const admin = backend.client({ serviceRole: true });
    const presenceOf = async () => ((await admin.from('users').select('presence').eq('auth_id', anna.id).single()).data as { presence: string | null }).presence;
    expect(await presenceOf()).toBe('online');
    await pageA.close({ runBeforeUnload: true });
    await expect.poll(presenceOf, { timeout: 15000 }).toBeNull();
  }, 60_000);

  it('a user who was invisible when the last session ended stays invisible at the next start', async () => {
    const admin = backend.client({ serviceRole: true });
    // The previous run stopped without writing null.
    expect((await admin.from('users').update({ presence: 'invisible' }).eq('auth_id', anna.id)).error).toBeNull();
    const page = await open(anna, { mode: 'dm', mainContentView: 'friends', selectedDmUserId: null }, '[data-main-view="friends"]');
    expect(await page.locator('[data-own-status]').innerText()).toBe('Invisible');
    const presenceOf = async () => ((await admin.from('users').select('presence').eq('auth_id', anna.id).single()).data as { presence: string | null }).presence;
    await expect.poll(presenceOf, { timeout: 15000 }).toBe('invisible');
  }, 90_000);
});
