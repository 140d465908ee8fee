// Profiles in Chromium against the local Backend: a cropped avatar and a per-server nickname seen by another
// user in an open channel (and the nickname not in another server), a reported message, a password change
// and an account deletion that ends sign-in.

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
if (skipReason) console.warn(`[e2e] skipping the profile suite: ${skipReason}`);

interface Account {
  id: string;
  email: string;
  password: string;
  session: Session;
}

/** A 400×200 PNG drawn by the page itself. */
async function widePng(page: Page): Promise<Buffer> {
  const data = await page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 400;
    canvas.height = 200;
    const g = canvas.getContext('2d')!;
    g.fillStyle = '#c33';
    g.fillRect(0, 0, 400, 200);
    return canvas.toDataURL('image/png').split(',')[1];
  });
  return Buffer.from(data, 'base64');
}

describe.skipIf(!!skipReason)('profiles, reports and account', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let anna: Account;
  let bert: Account;
  let serverA: number;
  let serverB: number;
  let channelA: number;
  let channelB: number;
  const browsers: BrowserSession[] = [];
  const prompts: string[] = [];

  async function account(prefix: string, name: string): Promise<Account> {
    return createSignedInUser(backend, prefix, name);
  }

  async function open(user: Account, state: Record<string, unknown>, ready: string): Promise<Page> {
    const browser = await launchBrowser();
    browsers.push(browser);
    const page = browser.page;
    page.on('dialog', (dialog) => {
      if (dialog.type() === 'prompt') {
        prompts.push(dialog.message());
        void dialog.accept('  spam links  ');
      } else void dialog.accept();
    });
    await storeSession(page, client.url, user.session, { userId: user.id, state });
    await page.goto(`${client.url}/(shell)`);
    await page.waitForSelector(ready, { timeout: 60000 });
    return page;
  }

  async function alertText(page: Page): Promise<string> {
    const alert = page.getByRole('alertdialog');
    await alert.waitFor({ timeout: 15000 });
    const text = await alert.innerText();
    await alert.getByRole('button', { name: 'OK' }).click();
    return text;
  }

  const channelPlace = (serverId: number, channelId: number) => ({ mode: 'servers', selectedServerId: serverId, selectedChannelId: channelId, mainContentView: 'default' });

  /** Opens the user settings from the user bar's menu. */
  async function openSettings(page: Page, section: string): Promise<void> {
    await page.getByRole('button', { name: 'User actions' }).click();
    await page.getByRole('menuitem', { name: section === 'account' ? 'Account Settings' : 'Profile Settings', exact: true }).click();
    await page.waitForSelector(`[data-settings-section="${section}"]`, { timeout: 30000 });
  }

  beforeAll(async () => {
    backend = await startLocalBackend();
    [client, anna, bert] = await Promise.all([
      buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey }),
      account('anna', 'Anna'),
      account('bert', 'Bert'),
    ]);
    const admin = backend.client({ serviceRole: true });
    for (const name of ['Meet', 'Other']) {
      const made = await admin.from('servers').insert({ display_name: name, visibility: 'private', owner_id: anna.id }).select('id').single();
      if (made.error) throw made.error;
      const id = (made.data as { id: number }).id;
      const joined = await admin.from('server_members').insert({ server_id: id, user_id: bert.id, role: 'member' });
      if (joined.error) throw joined.error;
      const channel = await admin.from('channels').insert({ server_id: id, name: 'lobby', type: 'text' }).select('id').single();
      if (channel.error) throw channel.error;
      const channelId = (channel.data as { id: number }).id;
      // A plain row by Bert: how its author shows does not depend on encryption.
      const posted = await admin.from('messages').insert({ channel_id: channelId, sender_id: bert.id, ciphertext: `hello in ${name}` });
      if (posted.error) throw posted.error;
      if (name === 'Meet') [serverA, channelA] = [id, channelId];
      else [serverB, channelB] = [id, channelId];
    }
  }, 300_000);

  afterAll(async () => {
    for (const browser of browsers) await browser.close().catch(() => undefined);
    await client?.close();
    await backend?.stop();
  });

  it('shows a cropped avatar and a per-server nickname to another user in the open channel, not in another server', async () => {
    const [pageA, pageB] = await Promise.all([
      open(anna, channelPlace(serverA, channelA), '[data-message-author]'),
      open(bert, channelPlace(serverA, channelA), '[data-message-author]'),
    ]);
    await openSettings(pageB, 'profile');
    await pageA.waitForTimeout(1500);

    // Avatar: pick, crop, apply.
    await pageB.locator('[data-profile-image-input]').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: await widePng(pageB) });
    const editor = pageB.getByRole('dialog', { name: 'Edit Avatar' });
    await expect.poll(() => editor.locator('[data-zoom-label]').textContent(), { timeout: 15000 }).toBe('1.00x');
    await editor.getByRole('button', { name: 'Zoom in' }).click();
    await editor.getByRole('button', { name: 'Apply' }).click();
    await editor.waitFor({ state: 'detached', timeout: 15000 });
    const avatar = pageA.locator(`[data-message-id] img[src*="/avatars/${bert.id}-"]`).first();
    await avatar.waitFor({ timeout: 15000 });
    const shown = await avatar.evaluate((img) => ({ w: (img as HTMLImageElement).naturalWidth, h: (img as HTMLImageElement).naturalHeight }));
    // 400×200 under the 320 frame at zoom 1.15: a centred square of 200 / 1.15 ≈ 174 pixels.
    expect(shown).toEqual({ w: 174, h: 174 });

    // Nickname in this server: the shell's selected server is preselected.
    await pageB.getByRole('group', { name: 'Profile mode' }).getByRole('button', { name: 'Per-server Profiles' }).click();
    const section = pageB.locator(`[data-settings-section="server-profile"][data-server-id="${serverA}"]`);
    await section.getByRole('switch', { name: 'Use Server Profile' }).check();
    await section.getByRole('textbox', { name: 'SERVER DISPLAY NAME' }).fill('Bertie');
    await section.getByRole('button', { name: 'Save Server Profile' }).click();
    expect(await alertText(pageB)).toContain('Your server profile was updated.');
    await expect.poll(() => pageA.locator('[data-message-author]').first().textContent(), { timeout: 15000 }).toBe('Bertie');

    // The other server shows the global display name.
    const pageOther = await open(anna, channelPlace(serverB, channelB), '[data-message-author]');
    await pageOther.waitForTimeout(1000);
    expect(await pageOther.locator('[data-message-author]').first().textContent()).toBe('Bert');
  });

  it('reports a message with a reason', async () => {
    const page = await open(anna, channelPlace(serverA, channelA), '[data-message-author]');
    await page.locator('[data-message-id]').first().click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Report Message' }).click();
    expect(await alertText(page)).toContain('Thanks. Your report has been submitted.');
    expect(prompts.at(-1)).toContain('Why are you reporting this message?');
    const { data } = await backend.client({ serviceRole: true }).from('reports').select('reporter_id, reported_user_id, server_id, reason');
    expect(data).toEqual([{ reporter_id: anna.id, reported_user_id: bert.id, server_id: serverA, reason: 'spam links' }]);
  });

  it('changes the password after the current one, then signs in with the new one', async () => {
    const page = await open(bert, channelPlace(serverA, channelA), '[data-message-author]');
    await openSettings(page, 'account');
    const block = page.locator('[data-settings-block="PASSWORD"]');
    await block.getByRole('button', { name: 'Change' }).click();
    const next = 'Fresh-Pass-9876!';
    await block.getByRole('textbox', { name: 'Current password', exact: true }).fill('wrong-password');
    await block.getByRole('textbox', { name: 'New password', exact: true }).fill(next);
    await block.getByRole('textbox', { name: 'Confirm new password', exact: true }).fill(next);
    await block.getByRole('button', { name: 'Update Password' }).click();
    expect(await alertText(page)).toContain('Your current password is not correct.');
    await block.getByRole('textbox', { name: 'Current password', exact: true }).fill(bert.password);
    await block.getByRole('button', { name: 'Update Password' }).click();
    expect(await alertText(page)).toContain('Your password has been changed.');
    const signIn = await backend.client().auth.signInWithPassword({ email: bert.email, password: next });
    expect(signIn.error).toBeNull();
    bert.password = next;
  });

  it('deletes an account, which then cannot sign in', async () => {
    const cleo = await account('cleo', 'Cleo');
    const page = await open(cleo, { mode: 'dm', mainContentView: 'friends', selectedDmUserId: null }, '[data-main-view="friends"]');
    await openSettings(page, 'account');
    await page.locator('[data-settings-block="DANGER ZONE"]').getByRole('button', { name: 'Delete Account' }).click();
    await page.waitForFunction(() => !window.location.pathname.startsWith('/(shell)') || window.location.pathname === '/', null, { timeout: 15000 });
    const signIn = await backend.client().auth.signInWithPassword({ email: cleo.email, password: cleo.password });
    expect(signIn.error).not.toBeNull();
  });
});
