// Session gating against the local Backend: the real client library in node and in Chromium.

import { randomUUID } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  SESSION_STORAGE_KEY,
  backendUnavailableReason,
  storeSession,
  createSignedInUser,
  launchBrowser,
  startBackendServingClient,
  waitForPath,
  type BrowserSession,
  type LocalBackend,
  type ServedClient,
} from './harness';

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the session suite: ${skipReason}`);

describe.skipIf(!!skipReason)('session gating against the local Backend', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let browser: BrowserSession;

  beforeAll(async () => {
    // Served from the Backend's own address, as `make run` serves the browser client.
    ({ backend, client } = await startBackendServingClient());
    browser = await launchBrowser();
  });

  afterAll(async () => {
    await browser?.close();
    await client?.close();
    await backend?.stop();
  });

  const createUser = () => createSignedInUser(backend, 'e2e', 'E2E');

  const service = () => backend.client({ serviceRole: true });

  async function usersRow(id: string): Promise<Record<string, unknown>> {
    const { data, error } = await service().from('users').select('*').eq('auth_id', id).single();
    if (error) throw error;
    return data;
  }

  /** A page of the client with the session stored the way the client library stores it. */
  async function pageWithSession(session: unknown) {
    const page = await browser.context.newPage();
    await storeSession(page, client.url, session);
    return page;
  }

  async function clearStorage() {
    const page = await browser.context.newPage();
    await page.goto(`${client.url}/check-email`);
    await page.evaluate(() => localStorage.clear());
    await page.close();
  }

  it('opens the shell from "/" with a stored session, marking the user online but handing over the stored presence', async () => {
    const user = await createUser();
    const { error } = await service().from('users').update({ presence: 'idle' }).eq('auth_id', user.id);
    expect(error).toBeNull();
    const page = await pageWithSession(user.session);
    await page.goto(`${client.url}/`);
    await waitForPath(page, '/(shell)');
    const marker = await page.waitForSelector(`[data-shell-user="${user.id}"]`);
    expect(await marker.getAttribute('data-shell-presence')).toBe('idle');
    expect(await marker.textContent()).toContain(user.email);
    expect(await usersRow(user.id)).toMatchObject({ presence: 'online' });
    // Cross-origin isolated, so the crypto database is kept in OPFS rather than the do-nothing store.
    expect(await page.evaluate(() => crossOriginIsolated)).toBe(true);

    // A signed-in user who opens the sign-in screen is sent to the shell; an unknown address too.
    for (const path of ['/login', '/no/such/place']) {
      await page.goto(client.url + path);
      await waitForPath(page, '/(shell)');
      await page.waitForSelector(`[data-shell-user="${user.id}"]`);
    }

    // During a password recovery (flag of this tab) the sign-in group sends a signed-in user to reset-password.
    await page.evaluate(() => sessionStorage.setItem('halvane.auth.passwordRecovery', '1'));
    await page.goto(`${client.url}/login`);
    await waitForPath(page, '/reset-password');
    await page.waitForSelector('[data-route="/(auth)/reset-password"]');
    await page.close();
    await clearStorage();
  });

  it('signs a stale refresh token out locally and shows the sign-in route', async () => {
    const user = await createUser();
    const stale = { ...user.session, expires_at: Math.floor(Date.now() / 1000) - 3600, refresh_token: `stale-${randomUUID()}` };
    const page = await pageWithSession(stale);
    await page.goto(`${client.url}/`);
    await waitForPath(page, '/login');
    await page.waitForSelector('[data-route="/(auth)/login"]');
    await page.waitForFunction((key) => localStorage.getItem(key) === null, SESSION_STORAGE_KEY);
    await page.close();
    await clearStorage();
  });

  it('refuses the shell when the users row is missing: local sign-out and the sign-in route', async () => {
    const user = await createUser();
    const { error } = await service().from('users').delete().eq('auth_id', user.id);
    expect(error).toBeNull();
    const page = await pageWithSession(user.session);
    await page.goto(`${client.url}/(shell)`);
    await waitForPath(page, '/login');
    await page.waitForFunction((key) => localStorage.getItem(key) === null, SESSION_STORAGE_KEY);
    await page.close();
    await clearStorage();
  });
});
