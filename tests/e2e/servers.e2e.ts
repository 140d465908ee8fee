// Servers in Chromium with two users: the create-server wizard, discovery and search, invite links signed out
// and in, join requests withdrawn and approved, leaving; both rails follow.

import { randomUUID } from 'node:crypto';
import type { Session, SupabaseClient } from '@supabase/supabase-js';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  backendUnavailableReason,
  storeSession,
  buildAndServeClient,
  launchBrowser,
  startLocalBackend,
  waitForPath,
  type BrowserSession,
  type LocalBackend,
  type ServedClient,
} from './harness';

/** Loaded machines: the shell's first loads can take a while. */
const SLOW = { timeout: 20000, interval: 200 };

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the servers suite: ${skipReason}`);

interface Account {
  id: string;
  email: string;
  password: string;
  session: Session;
  client: SupabaseClient;
}

async function takeAlert(page: Page, timeout = 20000): Promise<{ title: string; message: string }> {
  await page.waitForSelector('#halvane-themed-alert', { timeout });
  const alert = await page.evaluate(() => {
    const card = document.querySelector('#halvane-themed-alert > div')!;
    return { title: card.children[0].textContent ?? '', message: card.children[1].textContent ?? '' };
  });
  await page.click('#halvane-themed-alert button');
  await page.waitForSelector('#halvane-themed-alert', { state: 'detached' });
  return alert;
}

const railNames = (page: Page) => page.locator('[data-server-rail] [data-server-id]').evaluateAll((els) => els.map((el) => el.getAttribute('aria-label')));

describe.skipIf(!!skipReason)('servers', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let browserA: BrowserSession;
  let browserB: BrowserSession;
  let alice: Account;
  let bob: Account;

  async function account(prefix: string, displayName: string): Promise<Account> {
    const tag = randomUUID().slice(0, 8);
    const email = `${prefix}-${tag}@example.test`;
    const password = `Pw-${randomUUID()}!`;
    const { id } = await backend.createUser(email, password, { username: `${prefix}_${tag}`, display_name: displayName, age_range: '18_plus' });
    const c = backend.client();
    const { data, error } = await c.auth.signInWithPassword({ email, password });
    if (error || !data.session) throw error ?? new Error('no session');
    return { id, email, password, session: data.session, client: c };
  }

  async function openShell(browser: BrowserSession, who: Account): Promise<Page> {
    const page = await browser.context.newPage();
    page.on('dialog', (dialog) => void dialog.accept());
    await storeSession(page, client.url, who.session);
    await page.goto(`${client.url}/(shell)`);
    await page.waitForSelector('[data-halvane-shell]', { timeout: 30000 });
    return page;
  }

  // A 2 x 1 PNG: the wizard crops it square and uploads a JPEG.
  const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4zwAE/wEHAAH/4iOeWQAAAABJRU5ErkJggg==', 'base64');

  async function createWithWizard(page: Page, values: { name: string; handle: string; category?: string; visibility?: 'Private'; approval?: boolean; icon?: boolean }) {
    await page.getByRole('button', { name: 'Add a server' }).click();
    await page.waitForSelector('[data-create-server-wizard="panel"] [data-wizard-step="visibility"]');
    if (values.visibility) await page.getByRole('button', { name: /^Private/ }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    const continueButton = page.getByRole('button', { name: 'Continue' });
    await page.getByPlaceholder('My Awesome Server').fill(values.name);
    await page.getByPlaceholder('myserver').fill('ab');
    expect(await continueButton.isDisabled()).toBe(true);
    await page.getByPlaceholder('myserver').fill(values.handle);
    expect(await page.getByPlaceholder('myserver').inputValue()).toBe(values.handle.toLowerCase().replace(/[^a-z0-9_]/g, ''));
    await page.getByPlaceholder("What's this server about?").fill(`All about ${values.name}`);
    if (values.icon) {
      await page.locator('[data-create-server-wizard] input[type="file"]').setInputFiles({ name: 'garden.png', mimeType: 'image/png', buffer: PNG });
      await page.getByRole('button', { name: 'Change icon' }).waitFor();
    }
    if (values.category) await page.getByRole('group', { name: 'Category' }).getByRole('button', { name: values.category }).click();
    await continueButton.click();
    if (values.approval) await page.getByRole('switch', { name: 'Require approval to join' }).check();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Create Server' }).click();
    await page.waitForSelector('[data-create-server-wizard]', { state: 'detached' });
    await expect.poll(() => railNames(page), SLOW).toContain(values.name);
  }

  const serverRow = async (name: string) => {
    const { data, error } = await alice.client.from('servers').select('id, invite_code, visibility, require_approval').eq('display_name', name).single();
    if (error) throw error;
    return data as { id: number; invite_code: string; visibility: string; require_approval: boolean };
  };

  beforeAll(async () => {
    backend = await startLocalBackend();
    client = await buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey });
    [browserA, browserB] = await Promise.all([launchBrowser(), launchBrowser()]);
    [alice, bob] = await Promise.all([account('alice', 'Alice'), account('bob', 'Bob')]);
  });

  afterAll(async () => {
    await browserA?.close();
    await browserB?.close();
    await client?.close();
    await backend?.stop();
  });

  // The cases build on each other, in order: A's servers, B's joins, the request, leaving.
  let a: Page;
  let b: Page;
  let secret: Awaited<ReturnType<typeof serverRow>>;
  let gated: Awaited<ReturnType<typeof serverRow>>;

  it('A creates a public, a private and an approval server with the wizard', async () => {
    a = await openShell(browserA, alice);
    await createWithWizard(a, { name: 'Garden Club', handle: 'Garden Club!', category: 'Gaming', icon: true });
    await createWithWizard(a, { name: 'Secret Den', handle: 'secret_den', visibility: 'Private' });
    await createWithWizard(a, { name: 'Gated Hall', handle: 'gated_hall', approval: true });
    expect(await railNames(a)).toEqual(['Garden Club', 'Secret Den', 'Gated Hall']);
    secret = await serverRow('Secret Den');
    gated = await serverRow('Gated Hall');
    expect([secret.visibility, secret.require_approval, gated.require_approval]).toEqual(['private', false, true]);
    const garden = await serverRow('Garden Club');
    expect(garden.invite_code).toMatch(/^[A-HJ-NP-Za-km-np-z2-9]{8}$/);
    // The icon went to "server-icons" at "<id>/icon.jpg" and shows in the rail.
    const { data: icon } = await alice.client.from('servers').select('icon_url').eq('id', garden.id).single();
    expect(icon!.icon_url).toMatch(new RegExp(`/storage/v1/object/public/server-icons/${garden.id}/icon\\.jpg$`));
    await expect.poll(() => a.locator('[data-server-rail] [aria-label="Garden Club"] img').getAttribute('src'), SLOW).toBe(icon!.icon_url);
    expect((await fetch(icon!.icon_url)).headers.get('content-type')).toMatch(/^image\//);
  });

  it("B, signed out, opens the private server's invite: preview, sign in, back on the invite, join", async () => {
    b = await browserB.context.newPage();
    b.on('dialog', (dialog) => void dialog.accept());
    await b.goto(`${client.url}/join/${secret.invite_code}`);
    await b.getByRole('heading', { name: 'Secret Den' }).waitFor();
    expect(await b.locator('[data-invite-screen]').textContent()).toContain('Sign in or make an account first, then you can join this server.');
    expect(await b.locator('[data-invite-screen]').textContent()).toContain('1 member');
    await b.getByRole('button', { name: 'Sign in' }).click();
    await b.waitForSelector('[data-route="/(auth)/login"]');
    await b.getByLabel('EMAIL OR USERNAME', { exact: true }).fill(bob.email);
    await b.getByLabel('PASSWORD', { exact: true }).fill(bob.password);
    await b.locator('[data-route="/(auth)/login"]').getByRole('button', { name: 'Sign in', exact: true }).click();
    await waitForPath(b, `/join/${secret.invite_code}`, 30000);
    await b.getByRole('button', { name: 'Join server' }).click();
    await waitForPath(b, '/(shell)', 30000);
    await expect.poll(() => railNames(b), SLOW).toEqual(['Secret Den']);
  });

  it('B finds the public server by category and by search, and joins it', async () => {
    await b.goto(`${client.url}/(shell)/explore`);
    await b.waitForSelector('[data-explore-screen]', { timeout: 30000 });
    await b.getByRole('group', { name: 'Categories' }).getByRole('button', { name: 'Gaming' }).click();
    await expect.poll(() => b.locator('[data-explore-server]').allTextContents(), SLOW).toEqual([expect.stringContaining('Garden Club')]);
    await b.getByRole('group', { name: 'Categories' }).getByRole('button', { name: 'Music' }).click();
    await b.getByText('No servers found').waitFor();
    await b.getByRole('tab', { name: 'Search' }).click();
    await b.getByText('Find your community').waitFor();
    await b.getByRole('searchbox', { name: 'Search' }).fill('garden');
    await b.getByRole('button', { name: 'Search', exact: true }).click();
    const card = b.locator('[data-explore-server]', { hasText: 'Garden Club' });
    await card.waitFor();
    expect(await card.textContent()).toContain('h/gardenclub');
    await card.getByRole('button', { name: 'Join' }).click();
    expect(await takeAlert(b)).toEqual({ title: 'Joined!', message: 'Welcome to Garden Club!' });
    await b.waitForSelector('[data-halvane-shell]', { timeout: 30000 });
    await expect.poll(() => railNames(b), SLOW).toEqual(['Secret Den', 'Garden Club']);
  });

  it('B requests, withdraws and requests again on the invite page; A approves and B\'s rail follows', async () => {
    await b.goto(`${client.url}/invite/${gated.invite_code}`);
    await b.getByRole('button', { name: 'Request to join' }).click();
    await b.getByRole('button', { name: 'Cancel request' }).click();
    await b.getByRole('button', { name: 'Request to join' }).click();
    await b.getByRole('button', { name: 'Cancel request' }).waitFor();
    expect(b.url()).toContain(`/invite/${gated.invite_code}`);

    await b.goto(`${client.url}/(shell)`);
    await b.waitForSelector('[data-halvane-shell]', { timeout: 30000 });
    await expect.poll(() => railNames(b), SLOW).toEqual(['Secret Den', 'Garden Club']);
    const { data: requests } = await alice.client.from('server_join_requests').select('id, user_id').eq('server_id', gated.id).eq('status', 'pending');
    expect(requests).toEqual([expect.objectContaining({ user_id: bob.id })]);
    const approved = await alice.client.rpc('review_server_join_request', { p_request_id: requests![0].id, p_approve: true });
    expect(approved.error).toBeNull();
    // B's rail follows its memberships as they change.
    await expect.poll(() => railNames(b), { timeout: 20000 }).toEqual(['Secret Den', 'Garden Club', 'Gated Hall']);
  });

  it("B leaves the public server, then finds it in the shell's explore view and joins from its preview", async () => {
    await b.getByRole('button', { name: 'Garden Club' }).click();
    await b.locator('[data-halvane-popup-trigger="server-header"]').click();
    await b.getByRole('menuitem', { name: 'Leave Server' }).click();
    await expect.poll(() => railNames(b), SLOW).toEqual(['Secret Den', 'Gated Hall']);

    // The shell's explore view lists it again; a preview offers the join.
    await b.getByRole('button', { name: 'Explore Servers' }).click();
    const row = b.locator('[data-main-view="explore"] [data-explore-server]', { hasText: 'Garden Club' });
    await row.waitFor();
    expect(await b.locator('[data-main-view="explore"]').textContent()).toContain('Popular now');
    await b.getByRole('searchbox', { name: 'Search servers' }).fill('h/garden%');
    await expect.poll(() => b.locator('[data-main-view="explore"]').textContent(), SLOW).toContain('Search results');
    await row.getByRole('button', { name: 'Preview' }).click();
    await b.locator('[data-list-panel="servers"]').getByRole('button', { name: 'Join Server' }).click();
    await expect.poll(() => railNames(b), SLOW).toEqual(['Secret Den', 'Gated Hall', 'Garden Club']);
  });

  it('A, the last owner, cannot leave; the invite dialog shows and copies the link', async () => {
    await a.getByRole('button', { name: 'Garden Club' }).click();
    await a.locator('[data-halvane-popup-trigger="server-header"]').click();
    await a.getByRole('menuitem', { name: 'Leave Server' }).click();
    expect(await takeAlert(a)).toEqual({ title: 'Error', message: 'Transfer ownership before leaving this server.' });
    expect(await railNames(a)).toEqual(['Garden Club', 'Secret Den', 'Gated Hall']);

    // The server card counts A and B.
    await a.getByRole('button', { name: 'Server information' }).click();
    await expect.poll(() => a.locator('[data-server-card]').textContent(), SLOW).toContain('h/gardenclub');
    await expect.poll(() => a.locator('[data-server-card]').textContent(), SLOW).toContain('2 members');
    await a.keyboard.press('Escape');
    await a.locator('[data-server-card]').waitFor({ state: 'detached' });

    // The invite dialog shows the link; copying either succeeds or shows the link to copy by hand.
    await a.locator('[data-halvane-popup-trigger="server-header"]').click();
    await a.getByRole('menuitem', { name: 'Invite to Server' }).click();
    const dialog = a.getByRole('dialog', { name: 'Invite friends to Garden Club' });
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain('Add friends to invite them.');
    // The client build's public origin is the Backend's address.
    const link = `${backend.url.replace(/\/$/, '')}/join/${(await serverRow('Garden Club')).invite_code}`;
    expect(await dialog.locator('[data-invite-link]').textContent()).toBe(link);
    await dialog.getByRole('button', { name: 'Copy' }).click();
    const copied = await takeAlert(a);
    if (copied.title === 'Copied') expect(copied.message).toBe('Invite link copied!');
    else expect(copied).toEqual({ title: 'Invite Link', message: link });
  });
});
