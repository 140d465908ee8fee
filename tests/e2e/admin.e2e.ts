// Server administration in Chromium against the local Backend: the owner makes a coloured role and assigns it,
// makes the member an admin who then renames the server and sets its avatar (the owner sees both live), kicks,
// and deletes the server, its images with it; with forward security switched on in Privacy, a member whose join
// request is approved reads what is sent after joining and nothing before.

import type { Session } from '@supabase/supabase-js';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  backendUnavailableReason,
  buildAndServeClient,
  createSignedInUser,
  launchBrowser,
  startLocalBackend,
  storeSession,
  type BrowserSession,
  type LocalBackend,
  type ServedClient,
} from './harness';

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the server administration suite: ${skipReason}`);

const PNG_1X1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

interface Member {
  id: string;
  session: Session;
}

describe.skipIf(!!skipReason)('server administration', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let ownerBrowser: BrowserSession;
  let memberBrowser: BrowserSession;
  let owner: Member;
  let member: Member;
  let serverId: number;

  beforeAll(async () => {
    backend = await startLocalBackend();
    [client, owner, member] = await Promise.all([
      buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey }),
      createSignedInUser(backend, 'boss', 'Boss'),
      createSignedInUser(backend, 'pat', 'Pat'),
    ]);
    [ownerBrowser, memberBrowser] = await Promise.all([launchBrowser(), launchBrowser()]);
    const ownerClient = backend.client();
    await ownerClient.auth.setSession(owner.session);
    const { data, error } = await ownerClient.from('servers').insert({ display_name: 'Admin Guild', visibility: 'public' }).select('id').single();
    if (error) throw error;
    serverId = (data as { id: number }).id;
    const joined = await backend.client({ serviceRole: true }).from('server_members').insert({ server_id: serverId, user_id: member.id, role: 'member' });
    if (joined.error) throw joined.error;
  });

  afterAll(async () => {
    await ownerBrowser?.close();
    await memberBrowser?.close();
    await client?.close();
    await backend?.stop();
  });

  async function openServer(browser: BrowserSession, user: Member, place: { serverId?: number; channelId?: number } = {}): Promise<Page> {
    const page = browser.page;
    await storeSession(page, client.url, user.session, {
      userId: user.id,
      state: { mode: 'servers', selectedServerId: place.serverId ?? serverId, selectedChannelId: place.channelId ?? null, mainContentView: 'default' },
    });
    await page.goto(`${client.url}/(shell)`);
    await page.waitForSelector('[data-channel-list]', { timeout: 30000 });
    return page;
  }

  const dismissAlert = async (page: Page, title: string) => {
    const alert = page.locator('#halvane-themed-alert');
    await alert.waitFor();
    expect(await alert.textContent()).toContain(title);
    await alert.getByRole('button', { name: 'OK' }).click();
  };

  const serverMenuItems = async (page: Page) => {
    await page.locator('[data-halvane-popup-trigger="server-header"]').click();
    await page.getByRole('menuitem').first().waitFor();
    const items = await page.getByRole('menuitem').allTextContents();
    await page.keyboard.press('Escape');
    return items;
  };

  it('runs a server: roles, assignment, a live rename by a new admin, kick and deletion', async () => {
    const ownerPage = await openServer(ownerBrowser, owner);
    const memberPage = await openServer(memberBrowser, member);

    // The member panel lists both, grouped by base role.
    const panel = (page: Page) => page.locator('[data-context-view="server-members"]');
    await expect.poll(() => panel(ownerPage).textContent()).toContain('Member list · 2');
    expect(await panel(ownerPage).locator('[data-member-section="owner"]').textContent()).toContain('Owner — 1');
    await expect.poll(() => serverMenuItems(ownerPage).then((items) => items.slice(0, 4))).toEqual(['Invite to Server', 'Server Settings', 'Create Channel', 'Copy Invite Link']);
    // Guild Tier is the owner's; Membership shows only where the server sells memberships.
    expect(await serverMenuItems(memberPage)).toEqual(['Invite to Server', 'Copy Invite Link', 'Feed', 'Report Server', 'Leave Server']);
    expect(await serverMenuItems(ownerPage)).not.toContain('Report Server');
    await ownerPage.locator('[data-halvane-popup-trigger="server-header"]').click();
    await ownerPage.getByRole('menuitem', { name: 'Create Channel' }).click();
    await ownerPage.locator('[data-create-channel-dialog]').getByRole('button', { name: 'Cancel' }).click();

    // The owner creates a coloured role.
    await ownerPage.locator('[data-halvane-popup-trigger="server-header"]').click();
    await ownerPage.getByRole('menuitem', { name: 'Server Settings' }).click();
    const settings = ownerPage.locator('[data-main-view="server-settings"]');
    await settings.getByRole('button', { name: 'Roles' }).click();
    await settings.getByRole('button', { name: '+ Add Role' }).click();
    const editor = settings.locator('[data-settings-editor="role"]');
    await editor.locator('input').first().fill('Helpers');
    await editor.getByRole('radio', { name: '#00CC66' }).click();
    await editor.getByLabel('Manage Messages').check();
    await editor.getByRole('button', { name: 'Save' }).click();
    const helpersRow = settings.locator('[data-role-row="Helpers"]');
    await helpersRow.waitFor();
    expect(await helpersRow.textContent()).toContain('manage messages - Uploads up to 25 MB');

    // ...and assigns it: the member row shows the role and the role's colour.
    await settings.getByRole('button', { name: 'Members' }).click();
    const patRow = settings.locator('[data-member-row^="pat_"]');
    await patRow.getByRole('button', { name: 'Role' }).click();
    await patRow.locator('[data-role-picker]').getByRole('button', { name: 'Helpers' }).click();
    await expect.poll(() => patRow.locator('[data-member-roles]').textContent()).toBe('Member, Helpers');
    expect(await patRow.locator('[data-member-name]').evaluate((el) => getComputedStyle(el).color)).toBe('rgb(0, 204, 102)');
    expect(await settings.locator('[data-member-row^="boss_"]').getByRole('button', { name: 'Kick' }).count()).toBe(0);

    // Making Pat a mod reaches Pat's shell live: the member panel regroups and the menu offers the settings,
    // which show a mod the member list alone, without Role or Kick.
    const assignTo = async (role: string) => {
      await patRow.getByRole('button', { name: 'Role' }).click();
      await patRow.locator('[data-role-picker]').getByRole('button', { name: role, exact: true }).click();
      await patRow.locator('[data-role-picker]').waitFor({ state: 'detached' });
    };
    await assignTo('Mod');
    await expect.poll(() => panel(memberPage).locator('[data-member-section="mod"]').count(), { timeout: 15000 }).toBe(1);
    await expect.poll(() => serverMenuItems(memberPage), { timeout: 15000 }).toContain('Server Settings');
    await memberPage.locator('[data-halvane-popup-trigger="server-header"]').click();
    await memberPage.getByRole('menuitem', { name: 'Server Settings' }).click();
    const memberSettings = memberPage.locator('[data-main-view="server-settings"]');
    const nav = memberSettings.getByRole('navigation', { name: 'Server settings sections' });
    await memberSettings.locator('[data-settings-list="members"]').waitFor();
    expect(await nav.getByRole('button').allTextContents()).toEqual(['Members', 'Close']);
    expect(await memberSettings.getByRole('button', { name: 'Kick' }).count()).toBe(0);

    // As an admin (live, the screen stays open) Pat gets the server's sections but not its deletion.
    await assignTo('Admin');
    await nav.getByRole('button', { name: 'Server Profile' }).waitFor({ timeout: 15000 });
    expect(await nav.getByRole('button', { name: 'Delete Server' }).count()).toBe(0);
    await nav.getByRole('button', { name: 'Server Profile' }).click();

    // The new admin renames the server; the owner sees the new name without reloading.
    const nameField = memberSettings.getByLabel('SERVER NAME', { exact: true });
    await nameField.fill('Renamed Guild');
    await memberSettings.getByRole('button', { name: 'Save Changes' }).click();
    await dismissAlert(memberPage, 'Saved');
    await expect.poll(() => ownerPage.locator('[data-halvane-popup-trigger="server-header"]').textContent(), { timeout: 15000 }).toContain('Renamed Guild');

    // ...and gives it an avatar, which the owner's rail shows.
    const chooser = memberPage.waitForEvent('filechooser');
    await memberSettings.getByRole('button', { name: 'Choose Avatar' }).click();
    await (await chooser).setFiles({ name: 'icon.png', mimeType: 'image/png', buffer: Buffer.from(PNG_1X1, 'base64') });
    await memberSettings.getByRole('button', { name: 'Replace Avatar' }).waitFor();
    await expect
      .poll(() => ownerPage.locator(`img[src*="/server-icons/${serverId}/icon-"]`).count(), { timeout: 15000 })
      .toBeGreaterThan(0);

    // The owner kicks Pat.
    ownerPage.once('dialog', (d) => void d.accept());
    await patRow.getByRole('button', { name: 'Kick' }).click();
    await patRow.waitFor({ state: 'detached' });
    await expect.poll(() => panel(ownerPage).textContent()).toContain('Member list · 1');

    // Deleting needs the exact name.
    await settings.getByRole('button', { name: 'Delete Server' }).click();
    const remove = settings.getByRole('button', { name: 'Delete Server Permanently' });
    const confirmField = settings.getByLabel('TYPE THE SERVER NAME TO CONFIRM');
    await confirmField.fill('Renamed Guild ');
    expect(await remove.isDisabled()).toBe(true);
    await confirmField.fill('Renamed Guild');
    ownerPage.once('dialog', (d) => void d.accept());
    await remove.click();
    await settings.waitFor({ state: 'detached' });
    const service = backend.client({ serviceRole: true });
    const { data } = await service.from('servers').select('id').eq('id', serverId);
    expect(data).toEqual([]);
    expect((await service.storage.from('server-icons').list(String(serverId))).data).toEqual([]);
  });

  it('with forward security on, a member whose request is approved reads what is sent after joining and nothing before', async () => {
    const newbie = await createSignedInUser(backend, 'newbie', 'Newbie');
    const ownerClient = backend.client();
    await ownerClient.auth.setSession(owner.session);
    const made = await ownerClient.from('servers').insert({ display_name: 'Forward Guild', visibility: 'public', invite_code: 'FwdGld22' }).select('id').single();
    if (made.error) throw made.error;
    const forwardId = (made.data as { id: number }).id;
    const channel = await ownerClient.rpc('manage_server_channel', { p_server_id: forwardId, p_name: 'general' });
    if (channel.error) throw channel.error;
    const channelId = (channel.data as { id: number }).id;

    // The owner turns forward security and join requests on in Privacy.
    let ownerPage = await openServer(ownerBrowser, owner, { serverId: forwardId });
    await ownerPage.locator('[data-halvane-popup-trigger="server-header"]').click();
    await ownerPage.getByRole('menuitem', { name: 'Server Settings' }).click();
    const settings = ownerPage.locator('[data-main-view="server-settings"]');
    await settings.getByRole('button', { name: 'Privacy' }).click();
    await settings.getByRole('switch', { name: 'New members can see full message history' }).check();
    await settings.getByRole('switch', { name: 'Invite links join automatically' }).check();
    await settings.getByRole('button', { name: 'Save Privacy Settings' }).click();
    await dismissAlert(ownerPage, 'Saved');
    await settings.getByRole('switch', { name: 'New members only see messages from their join date' }).waitFor();
    const stored = await ownerClient.from('servers').select('forward_encryption, require_approval').eq('id', forwardId).single();
    expect(stored.data).toEqual({ forward_encryption: true, require_approval: true });

    const message = (page: Page, text: string) => page.locator('[data-message-id]', { has: page.locator('[data-message-text]', { hasText: text }) });
    const send = async (page: Page, text: string) => {
      const box = page.getByRole('textbox', { name: 'Message' });
      await box.fill(text);
      await box.press('Enter');
      await expect.poll(() => message(page, text).getAttribute('data-message-status'), { timeout: 60000 }).toBe('sent');
    };
    ownerPage = await openServer(ownerBrowser, owner, { serverId: forwardId, channelId });
    await ownerPage.getByRole('textbox', { name: 'Message' }).waitFor({ timeout: 60000 });
    await send(ownerPage, 'said before the join');

    // The newcomer asks by invite; the owner approves.
    const newbieClient = backend.client();
    await newbieClient.auth.setSession(newbie.session);
    const asked = await newbieClient.rpc('join_server_by_invite', { p_invite_code: 'FwdGld22' });
    if (asked.error) throw asked.error;
    const request = await ownerClient.from('server_join_requests').select('id').eq('server_id', forwardId).eq('status', 'pending').single();
    if (request.error) throw request.error;
    const approved = await ownerClient.rpc('review_server_join_request', { p_request_id: (request.data as { id: number }).id, p_approve: true });
    if (approved.error) throw approved.error;

    await send(ownerPage, 'said after the join');
    const newbiePage = await openServer(memberBrowser, newbie, { serverId: forwardId, channelId });
    await message(newbiePage, 'said after the join').waitFor({ timeout: 60000 });
    expect(await newbiePage.locator('[data-message-list]').innerText()).not.toContain('said before the join');
  }, 240_000);

  it('opens the settings as their own route on a small screen, at the requested section', async () => {
    const ownerClient = backend.client();
    await ownerClient.auth.setSession(owner.session);
    const made = await ownerClient.from('servers').insert({ display_name: 'Pocket Guild', visibility: 'public' }).select('id').single();
    if (made.error) throw made.error;
    const pocketId = (made.data as { id: number }).id;
    const page = ownerBrowser.page;
    await storeSession(page, client.url, owner.session, { userId: owner.id, state: { mode: 'servers', selectedServerId: pocketId, mainContentView: 'default' } });
    await page.setViewportSize({ width: 390, height: 844 });
    try {
      await page.goto(`${client.url}/server-settings?serverId=${pocketId}&tab=roles`);
      const settings = page.locator('[data-main-view="server-settings"]');
      await settings.locator('[data-role-row="Owner"]').waitFor({ timeout: 30000 });
      expect(await settings.locator('[data-settings-section]').getAttribute('data-settings-section')).toBe('roles');
      // On its own: no shell around it.
      expect(await page.locator('[data-halvane-shell]').count()).toBe(0);
      await settings.getByRole('button', { name: 'Close' }).click();
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });
});
