// Device registration in Chromium against the local Backend with the real MLS engine (WebAssembly): first
// start, restart, a stored client state that no longer imports, and revocation and blacklisting from a
// second browser.

import { randomUUID } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import type { Session } from '@supabase/supabase-js';
import {
  REPO_ROOT,
  SESSION_STORAGE_KEY,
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

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the device suite: ${skipReason}`);

interface DeviceRow {
  id: number;
  device_id: string;
  label: string;
  device_role: string;
  storage_scope: string;
  last_seen_at: string;
  is_active: boolean;
  revoked_at: string | null;
  blacklisted_at: string | null;
}

interface KeyPackageRow {
  id: number;
  user_device_id: number;
  is_consumed: boolean;
  credential_identity: string;
}

async function eventually<T>(probe: () => Promise<T>, accept: (value: T) => boolean, timeout = 20000): Promise<T> {
  const end = Date.now() + timeout;
  let last: T = await probe();
  while (!accept(last)) {
    if (Date.now() > end) throw new Error(`condition not met in ${timeout} ms; last value: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 250));
    last = await probe();
  }
  return last;
}

describe.skipIf(!!skipReason)('device registration against the local Backend', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let first: BrowserSession;
  let second: BrowserSession;
  let userId: string;
  let email: string;
  const password = `Pw-${randomUUID()}!`;
  const logs: string[] = [];

  beforeAll(async () => {
    backend = await startLocalBackend();
    client = await buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey });
    first = await launchBrowser();
    const tag = randomUUID().slice(0, 8);
    email = `dev-${tag}@example.test`;
    ({ id: userId } = await backend.createUser(email, password, {
      username: `dev_${tag}`,
      display_name: 'Device Tester',
      age_range: '18_plus',
      marketing_emails_enabled: false,
    }));
  });

  afterAll(async () => {
    await second?.close();
    await first?.close();
    await client?.close();
    await backend?.stop();
  });

  const service = () => backend.client({ serviceRole: true });

  async function freshSession(): Promise<Session> {
    const { data, error } = await backend.client().auth.signInWithPassword({ email, password });
    if (error || !data.session) throw error ?? new Error('no session');
    return data.session;
  }

  async function devices(): Promise<DeviceRow[]> {
    const { data, error } = await service().from('user_devices').select('*').eq('user_id', userId).order('id');
    if (error) throw error;
    return data as DeviceRow[];
  }

  async function keyPackages(deviceId: number): Promise<KeyPackageRow[]> {
    const { data, error } = await service().from('mls_key_packages').select('*').eq('user_device_id', deviceId).order('id');
    if (error) throw error;
    return data as KeyPackageRow[];
  }

  /** A new page of the browser, signed in with the session when given, at "/". */
  async function openClient(browser: BrowserSession, session?: Session): Promise<Page> {
    const page = await browser.context.newPage();
    page.on('console', (message) => logs.push(message.text()));
    if (session) await storeSession(page, client.url, session);
    await page.goto(`${client.url}/`);
    return page;
  }

  async function openDeviceList(page: Page): Promise<void> {
    await page.click('button[aria-label="User actions"]');
    await page.getByRole('menuitem', { name: 'Settings', exact: true }).click();
    await page.click('[data-settings-nav="devices"]');
    await page.waitForSelector('[data-settings-section="devices"] [data-device-entry]');
  }

  async function entryState(page: Page, deviceId: number) {
    return page.evaluate((id) => {
      const entry = document.querySelector(`[data-device-entry="${id}"]`);
      if (!entry) return null;
      return {
        status: entry.getAttribute('data-device-status'),
        current: entry.getAttribute('data-device-current') === 'true',
        actions: [...entry.querySelectorAll('[data-device-action]')].map((b) => b.textContent),
        text: entry.textContent,
      };
    }, deviceId);
  }

  async function act(page: Page, deviceId: number, action: string, expectedMessage: string): Promise<void> {
    await page.click(`[data-device-entry="${deviceId}"] [data-device-action="${action}"]`);
    const shown = page.locator('[data-themed-confirm]');
    expect(await shown.innerText()).toContain(expectedMessage);
    expect(await shown.getAttribute('data-themed-confirm')).toBe(action === 'reactivate' ? 'plain' : 'destructive');
    await shown.getByRole('button', { name: action[0].toUpperCase() + action.slice(1), exact: true }).click();
    await shown.waitFor({ state: 'detached' });
  }

  let page: Page;
  let device: DeviceRow;

  it('registers one "web-" device on first start and publishes exactly one key package', async () => {
    page = await openClient(first, await freshSession());
    await waitForPath(page, '/(shell)', 30000);
    [device] = await eventually(devices, (rows) => rows.length > 0);
    const packages = await eventually(() => keyPackages(device.id), (rows) => rows.length > 0);
    // Give the delayed refresh its turn: it must not add a row or a package.
    await page.waitForTimeout(2500);
    expect(await devices()).toHaveLength(1);
    expect(await keyPackages(device.id)).toHaveLength(1);
    expect(device.device_id).toMatch(/^web-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(device).toMatchObject({ label: 'Chrome on Linux', device_role: 'secondary', storage_scope: 'browser_session', is_active: true });
    expect(packages[0]).toMatchObject({ is_consumed: false, credential_identity: `${userId}:${device.device_id}` });
    expect(logs.some((line) => line.includes('[MLS] Creating fresh identity for'))).toBe(true);
  });

  it('restores the stored client state on restart: the row is refreshed, nothing is published or invalidated', async () => {
    await page.close();
    logs.length = 0;
    const before = (await devices())[0].last_seen_at;
    page = await openClient(first);
    await waitForPath(page, '/(shell)', 30000);
    await eventually(devices, (rows) => rows[0].last_seen_at !== before);
    await eventually(async () => logs, (lines) => lines.some((line) => line.includes('[MLS] Importing full client state for')));
    expect(logs.some((line) => line.includes('[MLS] Creating fresh identity'))).toBe(false);
    expect((await devices()).map((row) => row.id)).toEqual([device.id]);
    expect((await keyPackages(device.id)).map((row) => row.is_consumed)).toEqual([false]);
  });

  it('replaces a stored client state that no longer imports: old key packages consumed, a fresh one published', async () => {
    const entryKey = `halvane.secure.mls_dm_mls_client_${userId}_client_state`;
    await page.evaluate((key) => localStorage.setItem(key, JSON.stringify({ clientId: 'broken', store: 'not base64' })), entryKey);
    await page.close();
    logs.length = 0;
    page = await openClient(first);
    await waitForPath(page, '/(shell)', 30000);
    const packages = await eventually(() => keyPackages(device.id), (rows) => rows.length === 2);
    expect(packages.map((row) => row.is_consumed)).toEqual([true, false]);
    expect(logs.some((line) => line.includes('[MLS] Stored client state could not be imported'))).toBe(true);
    expect((await devices()).map((row) => row.id)).toEqual([device.id]);
  });

  let secondPage: Page;

  it('signs a device revoked from another browser out within about 10 s; its next sign-in registers a new device', async () => {
    second = await launchBrowser();
    secondPage = await openClient(second, await freshSession());
    await waitForPath(secondPage, '/(shell)', 30000);
    const rows = await eventually(devices, (list) => list.length === 2);
    const other = rows[1];
    await openDeviceList(secondPage);
    await secondPage.waitForSelector(`[data-device-entry="${device.id}"]`);
    // This browser's own entry is "Current" and offers nothing; the first browser's offers "Revoke".
    expect(await entryState(secondPage, other.id)).toMatchObject({ current: true, actions: [], status: 'Active' });
    expect(await entryState(secondPage, device.id)).toMatchObject({ current: false, actions: ['Revoke'], status: 'Active' });
    expect(await secondPage.textContent('[data-settings-section="devices"]')).toContain('WEB SESSIONS');

    await act(secondPage, device.id, 'revoke', 'Revoke Chrome on Linux? This will stop that device from receiving new encrypted message sessions.');
    await secondPage.waitForSelector(`[data-device-entry="${device.id}"][data-device-status="Revoked"]`);
    expect((await entryState(secondPage, device.id))?.actions).toEqual(['Reactivate', 'Blacklist', 'Delete']);

    await waitForPath(page, '/login', 20000);
    await page.close();

    page = await openClient(first, await freshSession());
    await waitForPath(page, '/(shell)', 30000);
    const after = await eventually(devices, (list) => list.length === 3);
    expect(after[0]).toMatchObject({ id: device.id, is_active: false });
    expect(after[2].device_id).not.toBe(device.device_id);
    expect(after[2].is_active).toBe(true);
    device = after[2];
    await eventually(() => keyPackages(device.id), (list) => list.length === 1);
  });

  it('keeps a blacklisted device signed out until it is reactivated', async () => {
    const owner = backend.client();
    await owner.auth.setSession(await freshSession());
    expect((await owner.rpc('blacklist_my_device', { p_user_device_id: device.id })).error).toBeNull();
    await waitForPath(page, '/login', 20000);
    await page.close();

    // Signing in again fails at the device check and signs out.
    page = await openClient(first, await freshSession());
    await waitForPath(page, '/login', 30000);
    await page.waitForFunction((key) => localStorage.getItem(key) === null, SESSION_STORAGE_KEY);
    expect(await devices()).toHaveLength(3);
    await page.close();

    await secondPage.click('[data-device-refresh]');
    await secondPage.waitForSelector(`[data-device-entry="${device.id}"][data-device-status="Blacklisted"]`);
    expect((await entryState(secondPage, device.id))?.actions).toEqual(['Reactivate', 'Delete']);
    await act(secondPage, device.id, 'reactivate', 'Reactivate Chrome on Linux? The next time that device signs in, it can create fresh MLS keys again.');
    await secondPage.waitForSelector(`[data-device-entry="${device.id}"][data-device-status="Active"]`);
    mkdirSync(join(REPO_ROOT, 'test-artifacts'), { recursive: true });
    await secondPage.screenshot({ path: join(REPO_ROOT, 'test-artifacts/devices-list.png') });

    // The same device (its identifier was kept) comes back with a fresh identity.
    page = await openClient(first, await freshSession());
    await waitForPath(page, '/(shell)', 30000);
    const packages = await eventually(() => keyPackages(device.id), (list) => list.length === 2);
    expect(packages.map((row) => row.is_consumed)).toEqual([true, false]);
    const rows = await devices();
    expect(rows).toHaveLength(3);
    expect(rows[2]).toMatchObject({ id: device.id, device_id: device.device_id, is_active: true, blacklisted_at: null });
    await new Promise((r) => setTimeout(r, 3500));
    expect(new URL(page.url()).pathname).toBe('/(shell)');
  });
});
