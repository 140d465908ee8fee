// The conversation list in Chromium against the local Backend: an unread badge on one device of the recipient
// cleared by reading on another, encrypted one-to-one rows only on the Backend, and a group chat created from
// the list in which three users talk live.

import type { Session } from '@supabase/supabase-js';
import type { Page } from 'playwright-core';
import { randomUUID } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { backendUnavailableReason, launchBrowser, startBackendServingClient, storeSession, type BrowserSession, type LocalBackend, type ServedClient } from './harness';

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the conversation list suite: ${skipReason}`);

interface Account {
  id: string;
  email: string;
  password: string;
  name: string;
}

describe.skipIf(!!skipReason)('conversation list', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let anna: Account;
  let bert: Account;
  let cleo: Account;
  const browsers: BrowserSession[] = [];

  async function account(prefix: string, name: string): Promise<Account> {
    const tag = randomUUID().slice(0, 8);
    const email = `${prefix}-${tag}@example.test`;
    const password = `Pw-${randomUUID()}!`;
    const { id } = await backend.createUser(email, password, { username: `${prefix}_${tag}`, display_name: name, age_range: '18_plus' });
    return { id, email, password, name };
  }

  async function signIn(who: Account): Promise<Session> {
    const { data, error } = await backend.client().auth.signInWithPassword({ email: who.email, password: who.password });
    if (error || !data.session) throw error ?? new Error('no session');
    return data.session;
  }

  /** A fresh browser profile (a device) of `who` in the DM mode, with `open` selected when given. */
  async function device(who: Account, open: string | null = null, state: Record<string, unknown> = { mode: 'dm', selectedDmUserId: open, mainContentView: 'default' }): Promise<Page> {
    const browser = await launchBrowser();
    browsers.push(browser);
    const page = browser.page;
    await storeSession(page, client.url, await signIn(who), { userId: who.id, state });
    await page.goto(`${client.url}/(shell)`);
    await page.waitForSelector(`[data-list-panel="${state.mode}"]`, { timeout: 60000 });
    if (open) await page.getByRole('textbox', { name: 'Message' }).waitFor({ timeout: 60000 });
    return page;
  }

  const message = (page: Page, text: string) => page.locator('[data-message-id]', { has: page.locator('[data-message-text]', { hasText: text }) });
  const row = (page: Page, key: string) => page.locator(`[data-dm-row="${key}"]`);

  async function send(page: Page, text: string) {
    const box = page.getByRole('textbox', { name: 'Message' });
    await box.fill(text);
    await box.press('Enter');
    await expect.poll(() => message(page, text).getAttribute('data-local-status'), { timeout: 60000 }).toBe('sent');
  }

  async function publishedDevices(who: Account): Promise<number> {
    const { data } = await backend.client({ serviceRole: true }).from('user_devices').select('id, mls_key_packages(id)').eq('user_id', who.id);
    return (data ?? []).filter((d: any) => (d.mls_key_packages ?? []).length > 0).length;
  }

  async function keyPackages(who: Account, count: number) {
    await expect.poll(() => publishedDevices(who), { timeout: 60000 }).toBe(count);
  }

  beforeAll(async () => {
    ({ backend, client } = await startBackendServingClient());
    [anna, bert, cleo] = await Promise.all([account('anna', 'Anna'), account('bert', 'Bert'), account('cleo', 'Cleo')]);
    const admin = backend.client({ serviceRole: true });
    for (const [a, b] of [
      [anna, bert],
      [cleo, anna],
    ]) {
      const { error } = await admin.from('friendships').insert({ requester_id: a.id, recipient_id: b.id, status: 'accepted' });
      if (error) throw error;
    }
  }, 240_000);

  afterAll(async () => {
    for (const browser of browsers) await browser.close().catch(() => undefined);
    await client?.close();
    await backend?.stop();
  });

  it('counts a message as unread on one device of the recipient until another device reads it', async () => {
    const b1 = await device(bert, anna.id);
    await keyPackages(bert, 1);
    const b2 = await device(bert);
    await row(b2, anna.id).waitFor({ timeout: 60000 });
    const a1 = await device(anna, bert.id);
    await a1.waitForTimeout(1500); // subscriptions settle

    // While b1's window is in the background, the row arrives unread on both of bert's devices.
    await b1.evaluate(() => {
      const w = window as unknown as { seen: boolean };
      w.seen = false;
      document.hasFocus = () => w.seen;
    });
    await send(a1, 'ping one');
    await row(b2, anna.id).locator('[data-unread-badge]').waitFor({ timeout: 60000 });
    expect(await row(b2, anna.id).locator('[data-unread-badge]').innerText()).toBe('1');

    // b1 has the conversation open: the row is shown there and read as soon as b1 is seen.
    await message(b1, 'ping one').waitFor({ timeout: 60000 });
    await b1.evaluate(() => {
      (window as unknown as { seen: boolean }).seen = true;
      window.dispatchEvent(new Event('focus'));
    });
    await row(b2, anna.id).locator('[data-unread-badge]').waitFor({ state: 'detached', timeout: 60000 });
    const admin = backend.client({ serviceRole: true });
    const { data: mark } = await admin.from('dm_read_state').select('last_read_at').eq('user_id', bert.id).eq('other_user_id', anna.id).single();
    const { data: rows } = await admin.from('direct_messages').select('*').eq('sender_id', anna.id).eq('recipient_id', bert.id);
    expect(Date.parse(mark!.last_read_at)).toBeGreaterThanOrEqual(Date.parse(rows![0].created_at));
    // Encrypted on the Backend: the text is nowhere in the stored row.
    expect(JSON.stringify(rows)).not.toContain('ping one');

    // A fresh load of b2 agrees with the Backend: nothing unread.
    await b2.reload();
    await row(b2, anna.id).waitFor({ timeout: 60000 });
    expect(await row(b2, anna.id).locator('[data-unread-badge]').count()).toBe(0);

    // The conversation's composer styles the draft as it is typed; the partner sees it rendered.
    const box = a1.getByRole('textbox', { name: 'Message' });
    await box.click();
    await a1.keyboard.type('**bold** :wave:', { delay: 25 });
    await box.locator('strong', { hasText: 'bold' }).waitFor();
    await box.locator('[data-emote-token=":wave:"] img').waitFor();
    await a1.keyboard.press('Enter');
    for (const page of [a1, b1]) {
      const shown = message(page, 'bold');
      await shown.waitFor({ timeout: 60000 });
      expect(await shown.locator('[data-message-text] strong').innerText()).toBe('bold');
      await shown.locator('[data-message-text] img[data-emote=":wave:"]').waitFor();
    }
    expect(await box.innerText()).toBe('');
  }, 360_000);

  it('creates a group chat from the list in which three users talk live', async () => {
    const a = await device(anna);
    await a.getByRole('button', { name: 'Create Group Chat' }).click();
    const dialog = a.getByRole('dialog', { name: 'Create Group Chat' });
    await dialog.locator(`[data-group-member="${bert.id}"] input`).check();
    await dialog.locator(`[data-group-member="${cleo.id}"] input`).check();
    expect(await dialog.locator('[data-selected-count]').innerText()).toBe('2 of 7 friends selected');
    await dialog.getByRole('button', { name: 'Create Group' }).click();
    await a.waitForSelector('[data-dm-conversation^="group:"]', { timeout: 60000 });
    const key = (await a.locator('[data-dm-conversation]').getAttribute('data-dm-conversation'))!;
    await row(a, key).waitFor({ timeout: 60000 });
    expect(await row(a, key).innerText()).toContain('3 members');

    const b = await device(bert, key);
    const c = await device(cleo, key);
    await c.waitForTimeout(1500);
    await send(a, 'hello group');
    await message(b, 'hello group').waitFor({ timeout: 60000 });
    await message(c, 'hello group').waitFor({ timeout: 60000 });
    await send(c, 'hi from cleo');
    await message(a, 'hi from cleo').waitFor({ timeout: 60000 });
    await message(b, 'hi from cleo').waitFor({ timeout: 60000 });
    expect(await message(b, 'hi from cleo').innerText()).toContain('Cleo');

    const admin = backend.client({ serviceRole: true });
    const { data } = await admin.from('direct_messages').select('mls_message_type, recipient_id').eq('group_chat_id', key.slice('group:'.length));
    expect(data).toEqual([
      { mls_message_type: 'group_plaintext', recipient_id: null },
      { mls_message_type: 'group_plaintext', recipient_id: null },
    ]);

    // More than a page: a fresh device shows the newest 50 at the bottom; scrolling to the top loads the rest
    // above and keeps the row that was at the top in view.
    const writer = backend.client();
    await writer.auth.signInWithPassword({ email: cleo.email, password: cleo.password });
    for (let i = 1; i <= 60; i++) {
      const { error } = await writer.rpc('send_dm_group_message', { p_group_chat_id: key.slice('group:'.length), p_plaintext: `page row ${String(i).padStart(3, '0')}` });
      if (error) throw error;
    }
    const fresh = await device(bert, key);
    const list = fresh.locator('[data-message-list]');
    await message(fresh, 'page row 060').waitFor({ timeout: 60000 });
    await expect.poll(() => list.getAttribute('aria-busy')).toBe('false');
    expect(await message(fresh, 'page row 010').count()).toBe(0);
    expect(await list.evaluate((el) => el.scrollHeight - el.clientHeight - el.scrollTop)).toBeLessThan(2);
    await list.evaluate((el) => {
      el.scrollTop = 0;
    });
    await expect.poll(() => list.getAttribute('data-row-count'), { timeout: 60000 }).toBe('62');
    const inView = await message(fresh, 'page row 011').evaluate((el) => {
      const box = el.getBoundingClientRect();
      const frame = el.closest('[data-message-list]')!.getBoundingClientRect();
      return box.top >= frame.top - 1 && box.bottom <= frame.bottom + 1;
    });
    expect(inView).toBe(true);
    await list.evaluate((el) => {
      el.scrollTop = 0;
    });
    await message(fresh, 'hello group').waitFor({ timeout: 60000 });
    await message(fresh, 'page row 001').waitFor();
  }, 360_000);

  it('sends the server invite link as a direct message that the friend opens to join', async () => {
    const owner = backend.client();
    await owner.auth.signInWithPassword({ email: anna.email, password: anna.password });
    const code = randomUUID().replace(/-/g, '').slice(0, 8);
    const made = await owner.from('servers').insert({ display_name: 'Meet Spot', visibility: 'private', invite_code: code }).select('id').single();
    if (made.error) throw made.error;
    const serverId = (made.data as { id: number }).id;

    const before = await publishedDevices(cleo);
    const c = await device(cleo, anna.id);
    await keyPackages(cleo, before + 1);
    const a = await device(anna, null, { mode: 'servers', selectedServerId: serverId, mainContentView: 'default' });
    await a.locator('[data-halvane-popup-trigger="server-header"]').click();
    await a.getByRole('menuitem', { name: 'Invite to Server' }).click();
    const dialog = a.getByRole('dialog', { name: 'Invite friends to Meet Spot' });
    await dialog.getByRole('searchbox', { name: 'Search for friends' }).fill('Cleo');
    await dialog.getByRole('button', { name: 'Invite' }).click();
    await a.getByRole('alertdialog').filter({ hasText: 'Invite sent to cleo_' }).waitFor({ timeout: 60000 });

    const delivered = message(c, `/join/${code}`);
    await delivered.waitFor({ timeout: 60000 });
    const link = (await delivered.locator('[data-message-text]').innerText()).match(/\S+\/join\/\S+/)![0];
    const admin = backend.client({ serviceRole: true });
    const { data: rows } = await admin.from('direct_messages').select('*').eq('sender_id', anna.id).eq('recipient_id', cleo.id);
    expect(JSON.stringify(rows)).not.toContain(code);

    await c.goto(link);
    await c.getByRole('button', { name: 'Join server' }).click();
    await expect
      .poll(async () => (await admin.from('server_members').select('user_id').eq('server_id', serverId).eq('user_id', cleo.id)).data?.length, { timeout: 30000 })
      .toBe(1);
  }, 360_000);
});
