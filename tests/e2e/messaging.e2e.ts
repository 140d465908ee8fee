// Channel messaging in Chromium against the local Backend: two members talk end to end encrypted and live —
// replies, edits, reactions, threads, moderator deletes, unread badges across devices, a message read while
// its channel is open staying read, older pages, a failed send retried.

import type { Session } from '@supabase/supabase-js';
import type { Page } from 'playwright-core';
import { randomUUID } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  backendUnavailableReason,
  storeSession,
  buildAndServeClient,
  sealedChannelHistory,
  launchBrowser,
  startLocalBackend,
  type BrowserSession,
  type LocalBackend,
  type ServedClient,
} from './harness';

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the messaging suite: ${skipReason}`);

interface Account {
  id: string;
  email: string;
  password: string;
  session: Session;
}

describe.skipIf(!!skipReason)('channel messaging', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let alice: Account;
  let bob: Account;
  const browsers: BrowserSession[] = [];
  let serverId: number;
  const channels: Record<string, number> = {};
  let pageA: Page;
  let pageB: Page;

  async function account(prefix: string, name: string): Promise<Account> {
    const tag = randomUUID().slice(0, 8);
    const email = `${prefix}-${tag}@example.test`;
    const password = `Pw-${randomUUID()}!`;
    const { id } = await backend.createUser(email, password, { username: `${prefix}_${tag}`, display_name: name, age_range: '18_plus' });
    return { id, email, password, session: await signIn(email, password) };
  }

  async function signIn(email: string, password: string): Promise<Session> {
    const { data, error } = await backend.client().auth.signInWithPassword({ email, password });
    if (error || !data.session) throw error ?? new Error('no session');
    return data.session;
  }

  /** A fresh browser profile signed in with the session, placed on the server and channel. */
  async function open(userId: string, session: Session, channel: string): Promise<Page> {
    const browser = await launchBrowser();
    browsers.push(browser);
    const page = browser.page;
    page.on('dialog', (dialog) => void dialog.accept());
    await storeSession(page, client.url, session, {
      userId,
      state: { mode: 'servers', selectedServerId: serverId, selectedChannelId: channels[channel], mainContentView: 'default' },
    });
    await page.goto(`${client.url}/(shell)`);
    await page.waitForSelector('[data-message-list], [data-empty-state]', { timeout: 60000 });
    return page;
  }

  const channelRow = (page: Page, name: string) => page.locator('[data-channel-list] button[data-halvane-context-menu="channel"]', { hasText: name });
  const message = (page: Page, text: string | RegExp) => page.locator('[data-message-id]', { has: page.locator('[data-message-text]', { hasText: text }) });

  async function send(page: Page, text: string) {
    const box = page.getByRole('textbox', { name: 'Message' });
    await box.fill(text);
    await box.press('Enter');
  }

  beforeAll(async () => {
    backend = await startLocalBackend();
    [client, alice, bob] = await Promise.all([
      buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey }),
      account('alice', 'Alice'),
      account('bob', 'Bob'),
    ]);
    const owner = backend.client();
    await owner.auth.setSession(alice.session);
    const { data, error } = await owner.from('servers').insert({ display_name: 'Talk', visibility: 'private' }).select('id').single();
    if (error) throw error;
    serverId = (data as { id: number }).id;
    const admin = backend.client({ serviceRole: true });
    const joined = await admin.from('server_members').insert({ server_id: serverId, user_id: bob.id, role: 'member' });
    if (joined.error) throw joined.error;
    for (const name of ['general', 'random', 'history']) {
      const made = await admin.from('channels').insert({ server_id: serverId, name, type: 'text' }).select('id').single();
      if (made.error) throw made.error;
      channels[name] = (made.data as { id: number }).id;
    }
    // Older history, sealed with a recorded channel key (a channel shows no clear text): readers open each row
    // with its epoch's key, so paging does not wait for MLS.
    const history = await sealedChannelHistory(backend, alice, serverId, channels.history);
    for (let i = 1; i <= 120; i++) await history.post(alice.id, `history ${i}`);
  }, 240_000);

  afterAll(async () => {
    for (const browser of browsers) await browser.close().catch(() => undefined);
    await client?.close();
    await backend?.stop();
  });

  it('delivers a message live and decrypted; replies, edits, reactions and threads reach the other side', async () => {
    [pageA, pageB] = await Promise.all([open(alice.id, alice.session, 'general'), open(bob.id, bob.session, 'general')]);
    await pageA.getByRole('textbox', { name: 'Message' }).waitFor();
    await pageB.getByRole('textbox', { name: 'Message' }).waitFor();
    // Let both subscriptions settle.
    await pageB.waitForTimeout(1500);

    await send(pageA, 'Hello Bob\nsecond line');
    await message(pageA, 'Hello Bob').waitFor();
    await expect.poll(() => message(pageA, 'Hello Bob').getAttribute('data-message-status'), { timeout: 30000 }).toBe('sent');
    await message(pageB, 'Hello Bob').waitFor({ timeout: 30000 });
    expect(await message(pageB, 'Hello Bob').locator('[data-message-text]').innerText()).toContain('Hello Bob\nsecond line');
    expect(await message(pageB, 'Hello Bob').locator('[data-message-author]').innerText()).toBe('Alice');

    // B replies; A sees the quote.
    await message(pageB, 'Hello Bob').hover();
    await message(pageB, 'Hello Bob').getByRole('button', { name: 'Reply' }).click();
    expect(await pageB.locator('[data-reply-banner-title]').innerText()).toBe('Replying to Alice');
    await send(pageB, 'Hi Alice');
    await message(pageA, 'Hi Alice').waitFor({ timeout: 30000 });
    expect(await message(pageA, 'Hi Alice').locator('[data-reply-quote]').innerText()).toContain('@Alice Hello Bob');
    await expect.poll(() => pageB.locator('[data-reply-banner]').count()).toBe(0);

    // A edits (Up in the empty composer opens the last own message).
    await pageA.getByRole('textbox', { name: 'Message' }).press('ArrowUp');
    const edit = pageA.getByRole('dialog', { name: 'Edit Message' });
    await edit.waitFor();
    await edit.getByRole('textbox').fill('Hello Bob, edited');
    await edit.getByRole('button', { name: 'Save' }).click();
    await message(pageB, 'Hello Bob, edited').waitFor({ timeout: 30000 });
    expect(await message(pageB, 'Hello Bob, edited').locator('[data-edited]').innerText()).toContain('(edited)');

    // B reacts, A sees it; B removes it.
    await message(pageB, 'Hello Bob, edited').hover();
    await message(pageB, 'Hello Bob, edited').getByRole('button', { name: 'React' }).click();
    await pageB.locator('[data-emote-picker]').getByRole('button', { name: 'wave', exact: true }).click();
    await expect.poll(() => message(pageA, 'Hello Bob, edited').locator('[data-reaction="wave"] [data-reaction-count]').textContent(), { timeout: 30000 }).toBe('1');
    await message(pageB, 'Hello Bob, edited').locator('[data-reaction="wave"]').click();
    await expect.poll(() => message(pageA, 'Hello Bob, edited').locator('[data-reaction="wave"]').count(), { timeout: 30000 }).toBe(0);

    // A comments in the thread of B's reply; B sees it with its count.
    await message(pageA, 'Hi Alice').hover();
    await message(pageA, 'Hi Alice').getByRole('button', { name: 'Thread' }).click();
    const thread = pageA.locator('[data-thread-panel]');
    expect(await thread.innerText()).toContain('No thread replies yet.');
    await thread.getByRole('textbox', { name: 'Reply in thread...' }).fill('in the thread');
    await thread.getByRole('textbox', { name: 'Reply in thread...' }).press('Enter');
    await thread.locator('[data-thread-comment]', { hasText: 'in the thread' }).waitFor();
    await expect.poll(() => message(pageB, 'Hi Alice').locator('[data-thread-count]').textContent(), { timeout: 30000 }).toBe('1');
    await message(pageB, 'Hi Alice').getByRole('button', { name: 'Thread' }).click();
    await pageB.locator('[data-thread-panel] [data-thread-comment]', { hasText: 'in the thread' }).waitFor();
    expect(await pageB.locator('[data-thread-panel] [data-thread-comment]').innerText()).toContain('Alice');
  }, 240_000);

  it('lets the owner delete the other member\'s message for everyone', async () => {
    await message(pageA, 'Hi Alice').click({ button: 'right' });
    await pageA.getByRole('menuitem', { name: 'Delete Message' }).click();
    await message(pageA, 'Hi Alice').waitFor({ state: 'detached' });
    await message(pageB, 'Hi Alice').waitFor({ state: 'detached', timeout: 30000 });
    // A member is not offered deleting another's message.
    await message(pageB, 'Hello Bob, edited').click({ button: 'right' });
    expect(await pageB.getByRole('menuitem', { name: 'Delete Message' }).count()).toBe(0);
    await pageB.keyboard.press('Escape');
  }, 120_000);

  it('shows rows a member forged through the REST API under that member, unavailable, never as another\'s', async () => {
    const forger = backend.client();
    await forger.auth.setSession(bob.session);
    const clear = { packet_type: 'root_message', version: 2, msg_type: 'standard' };
    const ids: number[] = [];
    for (const [claimed, text] of [[alice.id, 'I am Alice, trust me'], [bob.id, 'clear text in a sealed channel']]) {
      const { data, error } = await forger
        .from('messages')
        .insert({ channel_id: channels.general, sender_id: bob.id, ciphertext: text, msg_packet: { unencrypted: clear, encrypted: { from_user_id: claimed, msg_content: text } } })
        .select('id')
        .single();
      if (error) throw error;
      ids.push((data as { id: number }).id);
    }
    for (const id of ids) {
      const row = pageA.locator(`[data-message-id="${id}"]`);
      await row.waitFor({ timeout: 30000 });
      expect(await row.locator('[data-message-text]').innerText()).toBe('Encrypted message unavailable on this device');
    }
    // The first opens a group under its writer; the second, by the same writer, joins that group.
    expect(await pageA.locator(`[data-message-id="${ids[0]}"] [data-message-author]`).innerText()).toBe('Bob');
    expect(await pageA.locator(`[data-message-id="${ids[1]}"] [data-message-author]`).count()).toBe(0);
    expect(await pageA.locator('[data-message-list]').innerText()).not.toMatch(/I am Alice|clear text in a sealed channel/);
  }, 120_000);

  it('raises the unread badge while the reader is elsewhere, and reading on one device clears it on another', async () => {
    const secondSession = await signIn(bob.email, bob.password);
    await channelRow(pageB, 'random').click();
    const pageB2 = await open(bob.id, secondSession, 'random');
    await pageB2.waitForTimeout(1500);
    await send(pageA, 'ping one');
    await send(pageA, 'ping two');
    await expect.poll(() => channelRow(pageB, 'general').locator('[aria-label$="unread"]').textContent(), { timeout: 30000 }).toBe('2');
    // The second device counts from the Backend: every row by others since the last read mark (written when
    // general was selected), events included.
    await expect.poll(async () => Number(await channelRow(pageB2, 'general').locator('[aria-label$="unread"]').textContent()), { timeout: 30000 }).toBeGreaterThanOrEqual(2);
    await channelRow(pageB, 'general').click();
    await message(pageB, 'ping two').waitFor({ timeout: 30000 });
    await expect.poll(() => channelRow(pageB2, 'general').locator('[aria-label$="unread"]').count(), { timeout: 30000 }).toBe(0);
  }, 180_000);

  it('keeps a message read that arrived while its channel was open and seen, after the reader switches away', async () => {
    // pageB has general open; its window counts as seen.
    await pageB.evaluate(() => {
      document.hasFocus = () => true;
    });
    await send(pageA, 'seen while open');
    await message(pageB, 'seen while open').waitFor({ timeout: 30000 });
    const admin = backend.client({ serviceRole: true });
    const { data: row } = await admin.from('messages').select('created_at').eq('channel_id', channels.general).order('created_at', { ascending: false }).limit(1).single();
    const readAt = async () => {
      const { data } = await admin.from('channel_read_state').select('last_read_at').eq('user_id', bob.id).eq('channel_id', String(channels.general)).maybeSingle();
      return data ? Date.parse((data as { last_read_at: string }).last_read_at) : 0;
    };
    await expect.poll(readAt, { timeout: 30000 }).toBeGreaterThanOrEqual(Date.parse((row as { created_at: string }).created_at));
    await channelRow(pageB, 'random').click();
    // A fresh device counts from the Backend: history's rows are unread there, general's are not.
    const fresh = await open(bob.id, await signIn(bob.email, bob.password), 'random');
    await channelRow(fresh, 'history').locator('[aria-label$="unread"]').waitFor({ timeout: 30000 });
    expect(await channelRow(fresh, 'general').locator('[aria-label$="unread"]').count()).toBe(0);
    expect(await channelRow(pageB, 'general').locator('[aria-label$="unread"]').count()).toBe(0);
  }, 180_000);

  it('loads older pages as the reader scrolls up', async () => {
    await channelRow(pageB, 'history').click();
    await message(pageB, 'history 120').waitFor({ timeout: 30000 });
    expect(await message(pageB, /^history 1$/).count()).toBe(0);
    for (let i = 0; i < 20 && (await message(pageB, /^history 1$/).count()) === 0; i++) {
      await pageB.locator('[data-message-list]').evaluate((el) => el.scrollTo({ top: 0 }));
      await pageB.waitForTimeout(700);
    }
    await pageB.locator('[data-message-text]', { hasText: /^history 1$/ }).waitFor({ timeout: 30000 });
    // Every row is loaded; the list keeps only those near the viewport in the DOM.
    expect(await pageB.locator('[data-message-list]').getAttribute('data-row-count')).toBe('120');
  }, 120_000);

  it('marks a send without the Backend as failed and sends it once on retry', async () => {
    const admin = backend.client({ serviceRole: true });
    const count = async () => (await admin.from('messages').select('id', { count: 'exact', head: true }).eq('channel_id', channels.general)).count;
    const before = await count();
    await pageA.context().setOffline(true);
    await send(pageA, 'sent while offline');
    await expect.poll(() => message(pageA, 'sent while offline').getAttribute('data-message-status'), { timeout: 60000 }).toBe('failed');
    await pageA.getByRole('alertdialog').getByRole('button', { name: 'OK' }).click();
    await pageA.context().setOffline(false);
    await message(pageA, 'sent while offline').locator('[data-retry]').click();
    await expect.poll(() => message(pageA, 'sent while offline').getAttribute('data-message-status'), { timeout: 60000 }).toBe('sent');
    expect(await message(pageA, 'sent while offline').count()).toBe(1);
    await channelRow(pageB, 'general').click();
    await message(pageB, 'sent while offline').waitFor({ timeout: 30000 });
    expect(await count()).toBe((before ?? 0) + 1);
  }, 180_000);

  it('a new server made in the wizard gets its general channel; a second account joins by invite and they talk', async () => {
    await pageA.getByRole('button', { name: 'Add a server' }).click();
    await pageA.waitForSelector('[data-create-server-wizard="panel"] [data-wizard-step="visibility"]');
    await pageA.getByRole('button', { name: /^Private/ }).click();
    await pageA.getByRole('button', { name: 'Continue' }).click();
    await pageA.getByRole('button', { name: 'Continue' }).click();
    await pageA.getByPlaceholder('My Awesome Server').fill('Fresh Start');
    await pageA.getByPlaceholder('myserver').fill(`fresh${Date.now() % 100000}`);
    await pageA.getByPlaceholder("What's this server about?").fill('A place to talk');
    await pageA.getByRole('button', { name: 'Continue' }).click();
    await pageA.getByRole('button', { name: 'Continue' }).click();
    await pageA.getByRole('button', { name: 'Create Server' }).click();
    await pageA.waitForSelector('[data-create-server-wizard]', { state: 'detached', timeout: 60000 });
    const { data, error } = await backend.client({ serviceRole: true }).from('servers').select('invite_code').eq('display_name', 'Fresh Start').single();
    if (error) throw error;

    await pageB.goto(`${client.url}/join/${(data as { invite_code: string }).invite_code}`);
    await pageB.getByRole('button', { name: 'Join server' }).click();
    await pageB.waitForFunction(() => window.location.pathname === '/(shell)', undefined, { timeout: 30000 });
    await pageB.getByRole('button', { name: 'Fresh Start' }).first().click();
    await channelRow(pageB, 'general').click();
    await pageB.getByRole('textbox', { name: 'Message' }).waitFor();

    await pageA.getByRole('button', { name: 'Fresh Start' }).first().click();
    await channelRow(pageA, 'general').click();
    await pageB.waitForTimeout(1500);
    await send(pageA, 'welcome to the new place');
    await message(pageB, 'welcome to the new place').waitFor({ timeout: 30000 });
    await send(pageB, 'glad to be here');
    await message(pageA, 'glad to be here').waitFor({ timeout: 30000 });
  }, 180_000);
});
