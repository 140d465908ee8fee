// Session gating against the local Backend: the real client library in node and in Chromium.

import { createClient, type Session } from '@supabase/supabase-js';
import { randomUUID } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  SESSION_STORAGE_KEY,
  backendUnavailableReason,
  buildAndServeClient,
  launchBrowser,
  startLocalBackend,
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
    backend = await startLocalBackend();
    client = await buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey });
    browser = await launchBrowser();
  });

  afterAll(async () => {
    await browser?.close();
    await client?.close();
    await backend?.stop();
  });

  const serviceHeaders = () => ({
    apikey: backend.serviceRoleKey,
    Authorization: `Bearer ${backend.serviceRoleKey}`,
    'Content-Type': 'application/json',
  });

  async function confirmThroughMailbox(email: string): Promise<void> {
    for (let attempt = 0; attempt < 40; attempt++) {
      const text = JSON.stringify(await backend.mailbox());
      const links = [...text.matchAll(/https?:\/\/[^"\s\\<>]+/g)].map((m) => m[0].replace(/&amp;/g, '&'));
      const link = text.includes(email) ? links.reverse().find((l) => /verify|confirm|token/i.test(l)) : undefined;
      if (link) {
        await fetch(link, { redirect: 'manual' });
        return;
      }
      await new Promise((r) => setTimeout(r, 250));
    }
    throw new Error(`no confirmation mail for ${email}`);
  }

  /** A confirmed account with its `users` row; answers its id and a fresh session. */
  async function createSignedInUser(): Promise<{ id: string; email: string; session: Session }> {
    const email = `e2e-${randomUUID().slice(0, 8)}@example.test`;
    const password = `Gate-${randomUUID()}!`;
    const admin = await fetch(`${backend.url}/auth/v1/admin/users`, {
      method: 'POST',
      headers: serviceHeaders(),
      body: JSON.stringify({ email, password, email_confirm: true, user_metadata: { username: email.split('@')[0].replace(/-/g, '_'), display_name: 'E2E' } }),
    });
    const lib = createClient(backend.url, backend.anonKey, { auth: { persistSession: false, autoRefreshToken: false } });
    if (!admin.ok) {
      const { error } = await lib.auth.signUp({
        email,
        password,
        options: { data: { username: email.split('@')[0].replace(/-/g, '_'), display_name: 'E2E', age_range: '18_plus' } },
      });
      if (error) throw error;
      await confirmThroughMailbox(email);
    }
    const { data, error } = await lib.auth.signInWithPassword({ email, password });
    if (error || !data.session) throw error ?? new Error('no session');
    return { id: data.session.user.id, email, session: data.session };
  }

  async function usersRow(id: string): Promise<Record<string, unknown>> {
    const response = await fetch(`${backend.url}/rest/v1/users?auth_id=eq.${id}&select=*`, { headers: serviceHeaders() });
    const rows = (await response.json()) as Record<string, unknown>[];
    return rows[0];
  }

  /** A page of the client with the session stored the way the client library stores it. */
  async function pageWithSession(session: unknown) {
    const page = await browser.context.newPage();
    await page.goto(`${client.url}/check-email`);
    await page.evaluate(([key, value]) => localStorage.setItem(key, value), [SESSION_STORAGE_KEY, JSON.stringify(session)] as const);
    return page;
  }

  async function clearStorage() {
    const page = await browser.context.newPage();
    await page.goto(`${client.url}/check-email`);
    await page.evaluate(() => localStorage.clear());
    await page.close();
  }

  it('opens the shell from "/" with a stored session, marking the user online but handing over the stored presence', async () => {
    const user = await createSignedInUser();
    await fetch(`${backend.url}/rest/v1/users?auth_id=eq.${user.id}`, {
      method: 'PATCH',
      headers: serviceHeaders(),
      body: JSON.stringify({ presence: 'idle' }),
    });
    const page = await pageWithSession(user.session);
    await page.goto(`${client.url}/`);
    await waitForPath(page, '/(shell)');
    const marker = await page.waitForSelector(`[data-shell-user="${user.id}"]`);
    expect(await marker.getAttribute('data-shell-presence')).toBe('idle');
    expect(await marker.textContent()).toContain(user.email);
    expect(await usersRow(user.id)).toMatchObject({ presence: 'online' });

    // A signed-in user who opens the sign-in screen is sent to the shell; an unknown address too.
    for (const path of ['/login', '/no/such/place']) {
      await page.goto(client.url + path);
      await waitForPath(page, '/(shell)');
      await page.waitForSelector(`[data-shell-user="${user.id}"]`);
    }
    await page.close();
    await clearStorage();
  });

  it('signs a stale refresh token out locally and shows the sign-in route', async () => {
    const user = await createSignedInUser();
    const stale = { ...user.session, expires_at: Math.floor(Date.now() / 1000) - 3600, refresh_token: `stale-${randomUUID()}` };
    const page = await pageWithSession(stale);
    await page.goto(`${client.url}/`);
    await waitForPath(page, '/login');
    await page.waitForSelector('[data-placeholder-route="/(auth)/login"]');
    await page.waitForFunction((key) => localStorage.getItem(key) === null, SESSION_STORAGE_KEY);
    await page.close();
    await clearStorage();
  });

  it('refuses the shell when the users row is missing: local sign-out and the sign-in route', async () => {
    const user = await createSignedInUser();
    await fetch(`${backend.url}/rest/v1/users?auth_id=eq.${user.id}`, { method: 'DELETE', headers: serviceHeaders() });
    const page = await pageWithSession(user.session);
    await page.goto(`${client.url}/(shell)`);
    await waitForPath(page, '/login');
    await page.waitForFunction((key) => localStorage.getItem(key) === null, SESSION_STORAGE_KEY);
    await page.close();
    await clearStorage();
  });
});
