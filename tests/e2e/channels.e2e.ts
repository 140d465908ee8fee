// Channels in Chromium against the local Backend: an owner creates, renames and deletes channels; a plain member
// sees them but cannot.

import type { Session } from '@supabase/supabase-js';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  backendUnavailableReason,
  storeSession,
  buildAndServeClient,
  createSignedInUser,
  launchBrowser,
  startLocalBackend,
  type BrowserSession,
  type LocalBackend,
  type ServedClient,
} from './harness';

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the channels suite: ${skipReason}`);

interface Member {
  id: string;
  session: Session;
}

describe.skipIf(!!skipReason)('channels', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let browser: BrowserSession;
  let owner: Member;
  let member: Member;
  let serverId: number;

  beforeAll(async () => {
    backend = await startLocalBackend();
    [client, owner, member] = await Promise.all([
      buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey }),
      createSignedInUser(backend, 'owner', 'Owner'),
      createSignedInUser(backend, 'member', 'Member'),
    ]);
    browser = await launchBrowser();
    const ownerClient = backend.client();
    await ownerClient.auth.setSession(owner.session);
    const { data, error } = await ownerClient.from('servers').insert({ display_name: 'Channel Guild', visibility: 'private' }).select('id').single();
    if (error) throw error;
    serverId = (data as { id: number }).id;
    const joined = await backend.client({ serviceRole: true }).from('server_members').insert({ server_id: serverId, user_id: member.id, role: 'member' });
    if (joined.error) throw joined.error;
  });

  afterAll(async () => {
    await browser?.close();
    await client?.close();
    await backend?.stop();
  });

  /** A fresh page signed in as the user, with the shell placed on the server. */
  async function openServer(user: Member): Promise<Page> {
    const page = await browser.context.newPage();
    await storeSession(page, client.url, user.session, {
      userId: user.id,
      state: { mode: 'servers', selectedServerId: serverId, mainContentView: 'default' },
    });
    await page.goto(`${client.url}/(shell)`);
    await page.waitForSelector('[data-channel-list]', { timeout: 30000 });
    return page;
  }

  const section = (page: Page, type: string) => page.locator(`[data-channel-section="${type}"]`);
  const row = (page: Page, name: string) => page.locator('[data-channel-list] button[data-halvane-context-menu="channel"]', { hasText: name });

  it('lets the owner create channels from the shell dialog, then rename and delete them in the settings', async () => {
    const page = await openServer(owner);
    await expect.poll(() => section(page, 'forum').textContent()).toContain('No forum channels yet');

    await section(page, 'text').getByRole('button', { name: 'Create text channel' }).click();
    const dialog = page.locator('[data-create-channel-dialog]');
    await dialog.waitFor();
    expect(await dialog.getByRole('button', { name: 'Create Channel' }).isDisabled()).toBe(true);
    await dialog.locator('#create-channel-name').fill('  My Cool--Channel! ');
    await dialog.getByRole('button', { name: 'Create Channel' }).click();
    await row(page, 'my-cool-channel').waitFor();
    await expect.poll(() => row(page, 'my-cool-channel').getAttribute('aria-current')).toBe('page');

    await section(page, 'voice').getByRole('button', { name: 'Create voice channel' }).click();
    await dialog.getByLabel('Voice').check();
    await dialog.locator('#create-channel-name').fill('Lounge');
    await dialog.getByRole('button', { name: 'Create Channel' }).click();
    await section(page, 'voice').locator('button', { hasText: 'lounge' }).waitFor();
    // Only text channels are selected automatically.
    expect(await row(page, 'my-cool-channel').getAttribute('aria-current')).toBe('page');

    // "Edit Channel" opens the settings' Channels section on the channel.
    await row(page, 'my-cool-channel').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit Channel' }).click();
    const editor = page.locator('[data-channel-editor]');
    await editor.waitFor({ timeout: 15000 });
    expect(await editor.textContent()).toContain('Edit: #my-cool-channel');
    await editor.locator('#settings-channel-name').fill('Renamed Room');
    await editor.getByRole('button', { name: 'Save' }).click();
    await page.locator('[data-settings-channel]', { hasText: 'renamed-room' }).waitFor();

    page.once('dialog', (d) => void d.accept());
    await page.locator('[data-settings-channel]', { hasText: 'renamed-room' }).getByRole('button', { name: 'Delete' }).click();
    await page.locator('[data-settings-channel]', { hasText: 'renamed-room' }).waitFor({ state: 'detached' });

    const { data } = await backend.client({ serviceRole: true }).from('channels').select('name, type').eq('server_id', serverId).order('id');
    expect(data).toEqual([{ name: 'lounge', type: 'voice' }]);
    await page.close();
  });

  it('shows a plain member the channels without create or edit, and refuses a creation from the route screen', async () => {
    const admin = backend.client({ serviceRole: true });
    await admin.from('channels').insert({ server_id: serverId, name: 'general', type: 'text' });
    const page = await openServer(member);
    await row(page, 'general').waitFor();
    await row(page, 'lounge').waitFor();
    expect(await page.locator('[data-channel-list] button[aria-label^="Create"]').count()).toBe(0);

    await row(page, 'general').click({ button: 'right' });
    const menu = page.getByRole('menu', { name: 'Panel menu' });
    await menu.waitFor();
    expect(await menu.getByRole('menuitem').allTextContents()).toEqual(['Move Panel']);
    await page.keyboard.press('Escape');

    await page.goto(`${client.url}/create-channel?serverId=${serverId}`);
    await page.locator('#route-channel-name').fill('Sneaky Room');
    await page.getByRole('button', { name: 'Create Channel' }).click();
    const alert = page.locator('#halvane-themed-alert');
    await alert.waitFor();
    expect(await alert.textContent()).toContain('Error');
    const { data } = await admin.from('channels').select('name').eq('server_id', serverId);
    expect((data ?? []).map((c) => c.name).sort()).toEqual(['general', 'lounge']);
    await page.close();
  });
});
