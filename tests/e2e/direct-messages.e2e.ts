// One-to-one conversations in Chromium against the local Backend: Alice on two devices and Bob on one talk end to
// end encrypted; Bob adds a device, which reads the new messages of the same group; with forward security on it
// hides the older ones behind the divider; replies, edits and deletes reach the partner live; a third user reads
// none of the pair's rows.

import type { Session } from '@supabase/supabase-js';
import type { Page } from 'playwright-core';
import { randomUUID } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  backendUnavailableReason,
  launchBrowser,
  startBackendServingClient,
  storeSession,
  type BrowserSession,
  type LocalBackend,
  type ServedClient,
} from './harness';

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the direct-message suite: ${skipReason}`);

interface Account {
  id: string;
  email: string;
  password: string;
}

describe.skipIf(!!skipReason)('direct messages across devices', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let alice: Account;
  let bob: Account;
  let mallory: Account;
  const browsers: BrowserSession[] = [];

  async function account(prefix: string, name: string): Promise<Account> {
    const tag = randomUUID().slice(0, 8);
    const email = `${prefix}-${tag}@example.test`;
    const password = `Pw-${randomUUID()}!`;
    const { id } = await backend.createUser(email, password, { username: `${prefix}_${tag}`, display_name: name, age_range: '18_plus' });
    return { id, email, password };
  }

  /** A new session of the account (each browser profile is its own device). */
  async function signIn(who: Account): Promise<Session> {
    const { data, error } = await backend.client().auth.signInWithPassword({ email: who.email, password: who.password });
    if (error || !data.session) throw error ?? new Error('no session');
    return data.session;
  }

  /** A fresh browser profile of `who`, with the conversation with `peer` open. */
  async function device(who: Account, peer: Account): Promise<Page> {
    const browser = await launchBrowser();
    browsers.push(browser);
    const page = browser.page;
    await storeSession(page, client.url, await signIn(who), {
      userId: who.id,
      state: { mode: 'dm', selectedDmUserId: peer.id, mainContentView: 'default' },
    });
    await page.goto(`${client.url}/(shell)`);
    await page.waitForSelector(`[data-dm-conversation="${peer.id}"]`, { timeout: 60000 });
    await page.getByRole('textbox', { name: 'Message' }).waitFor();
    return page;
  }

  const message = (page: Page, text: string) => page.locator('[data-message-id]', { has: page.locator('[data-message-text]', { hasText: text }) });

  async function send(page: Page, text: string) {
    const box = page.getByRole('textbox', { name: 'Message' });
    await box.fill(text);
    await box.press('Enter');
    await expect.poll(() => message(page, text).getAttribute('data-local-status'), { timeout: 60000 }).toBe('sent');
  }

  /** Waits until this device's key package is on the Backend (the conversation view publishes it on open). */
  async function published(who: Account, count: number) {
    const admin = backend.client({ serviceRole: true });
    await expect
      .poll(
        async () => {
          const { data } = await admin.from('user_devices').select('id, mls_key_packages(id)').eq('user_id', who.id);
          return (data ?? []).filter((d: any) => (d.mls_key_packages ?? []).length > 0).length;
        },
        { timeout: 60000 },
      )
      .toBe(count);
  }

  beforeAll(async () => {
    // Served by the Backend: the page is cross-origin isolated, so the local crypto database persists across reloads.
    ({ backend, client } = await startBackendServingClient());
    [alice, bob, mallory] = await Promise.all([
      account('alice', 'Alice'),
      account('bob', 'Bob'),
      account('mallory', 'Mallory'),
    ]);
  }, 240_000);

  afterAll(async () => {
    for (const browser of browsers) await browser.close().catch(() => undefined);
    await client?.close();
    await backend?.stop();
  });

  it('creates the group with the first message, adds a new device to it, hides older history on it under forward security', async () => {
    const b1 = await device(bob, alice);
    const a2 = await device(alice, bob);
    await published(bob, 1);
    await published(alice, 1);
    const a1 = await device(alice, bob);
    await published(alice, 2);
    await b1.waitForTimeout(1500); // subscriptions settle

    await send(a1, 'first secret');
    await message(b1, 'first secret').waitFor({ timeout: 60000 });
    await message(a2, 'first secret').waitFor({ timeout: 60000 });
    const admin = backend.client({ serviceRole: true });
    const [x, y] = alice.id < bob.id ? [alice.id, bob.id] : [bob.id, alice.id];
    const groups = async () => (await admin.from('mls_groups').select('id, is_active').eq('dm_user_a', x).eq('dm_user_b', y)).data ?? [];
    expect(await groups()).toHaveLength(1);

    // Bob turns forward security on from his first device.
    await b1.getByRole('button', { name: 'Conversation privacy' }).click();
    const dialog = b1.getByRole('dialog', { name: 'Conversation Privacy' });
    await dialog.getByRole('switch').waitFor();
    expect(await dialog.innerText()).toContain('New devices can read full message history');
    await dialog.getByRole('switch').click();
    expect(await dialog.innerText()).toContain('New devices only see messages from when they joined');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await b1.getByRole('alertdialog').filter({ hasText: 'Conversation privacy updated.' }).waitFor();
    // The first device keeps its history.
    expect(await b1.locator('[data-join-divider]').count()).toBe(0);

    // Bob adds a device; Alice's next message adds it to the same group.
    const b2 = await device(bob, alice);
    await published(bob, 2);
    await b2.waitForTimeout(1500);
    await send(a1, 'second secret');
    await message(b2, 'second secret').waitFor({ timeout: 60000 });
    await message(b1, 'second secret').waitFor({ timeout: 60000 });
    await message(a2, 'second secret').waitFor({ timeout: 60000 });
    expect(await groups()).toEqual([{ id: (await groups())[0].id, is_active: true }]);

    // Opened again, the new device hides the message from before it joined behind the divider.
    await b2.reload();
    await message(b2, 'second secret').waitFor({ timeout: 60000 });
    await expect.poll(() => b2.locator('[data-join-divider]').innerText(), { timeout: 30000 }).toMatch(/^1 encrypted message above - joined /);
    expect(await message(b2, 'first secret').count()).toBe(0);

    // It writes into the same group, and Alice's devices read it.
    await send(b2, 'from the new device');
    await message(a1, 'from the new device').waitFor({ timeout: 60000 });
    await message(a2, 'from the new device').waitFor({ timeout: 60000 });
  }, 360_000);

  it('replies, edits and deletes in a conversation and the partner sees each live; only the author edits or deletes', async () => {
    const [carol, dave] = await Promise.all([account('carol', 'Carol'), account('dave', 'Dave')]);
    const c = await device(carol, dave);
    const d = await device(dave, carol);
    await published(carol, 1);
    await published(dave, 1);
    for (const page of [c, d]) page.on('dialog', (dialog) => void dialog.accept());
    await d.waitForTimeout(1500); // subscriptions settle

    await send(c, 'question one');
    await message(d, 'question one').click({ button: 'right' });
    // Another's message offers no edit and no delete.
    expect(await d.getByRole('menuitem', { name: 'Edit Message' }).count()).toBe(0);
    expect(await d.getByRole('menuitem', { name: 'Delete Message' }).count()).toBe(0);
    await d.getByRole('menuitem', { name: 'Reply' }).click();
    expect(await d.locator('[data-reply-banner]').innerText()).toContain('Replying to Carol');
    await send(d, 'answer one');
    expect(await d.locator('[data-reply-banner]').count()).toBe(0);
    await message(c, 'answer one').locator('[data-reply-quote]', { hasText: '@Carol question one' }).waitFor({ timeout: 60000 });

    await message(c, 'question one').click({ button: 'right' });
    await c.getByRole('menuitem', { name: 'Edit Message' }).click();
    await c.getByRole('textbox', { name: 'Edit your message...' }).fill('question edited');
    await c.getByRole('dialog', { name: 'Edit Message' }).getByRole('button', { name: 'Save' }).click();
    await message(d, 'question edited').locator('[data-edited]').waitFor({ timeout: 60000 });
    await expect.poll(() => message(c, 'question edited').getAttribute('data-local-status'), { timeout: 60000 }).toBe('sent');
    // The stored row changed as ciphertext only.
    const admin = backend.client({ serviceRole: true });
    const { data: rows } = await admin.from('direct_messages').select('*').eq('sender_id', carol.id);
    expect(JSON.stringify(rows)).not.toMatch(/question (one|edited)/);

    await message(c, 'question edited').click({ button: 'right' });
    await c.getByRole('menuitem', { name: 'Delete Message' }).click();
    await message(c, 'question edited').waitFor({ state: 'detached' });
    await message(d, 'question edited').waitFor({ state: 'detached', timeout: 60000 });
    const { data: left } = await admin.from('direct_messages').select('id').eq('sender_id', carol.id);
    expect(left).toEqual([]);
  }, 360_000);

  it('lets a third user read none of the pair\'s rows', async () => {
    const intruder = backend.client();
    await intruder.auth.signInWithPassword({ email: mallory.email, password: mallory.password });
    for (const table of ['direct_messages', 'mls_groups', 'mls_group_members', 'mls_commits']) {
      const { data, error } = await intruder.from(table).select('*');
      expect(error, table).toBeNull();
      expect(data, table).toEqual([]);
    }
    const history = await intruder.rpc('get_dm_message_history', { p_other_user_id: alice.id });
    expect(history.data).toEqual([]);
  });
});
