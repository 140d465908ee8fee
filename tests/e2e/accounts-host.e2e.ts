// The same sign-in in the desktop host's window, against the local Backend. The host's embedded client carries
// the build-time Backend address, so the window's origin is answered from a client build made for this test's
// Backend (see openHostWindow).

import { randomUUID } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  HOST_APP_ORIGIN,
  buildAndServeClient,
  hostUnavailableReason,
  openHostWindow,
  startLocalBackend,
  type HostWindow,
  type LocalBackend,
  type ServedClient,
} from './harness';

const skipReason = hostUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the sign-in in the host window: ${skipReason}`);

describe.skipIf(!!skipReason)('sign-in in the host window', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let host: HostWindow;

  beforeAll(async () => {
    backend = await startLocalBackend();
    client = await buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey });
    host = await openHostWindow({ clientDir: client.dir! });
  });

  afterAll(async () => {
    await host?.close();
    await client?.close();
    await backend?.stop();
  });

  /** A confirmed account: signed up through the auth API and confirmed through the mailed link. */
  async function confirmedAccount() {
    const username = `host_${randomUUID().slice(0, 8)}`;
    const email = `${username}@example.test`;
    const password = `Host-sign-in-${randomUUID().slice(0, 6)}!`;
    await backend.createUser(email, password, { username, display_name: 'Host Person', age_range: '18_plus' });
    return { username, password };
  }

  it('signs in by username and opens the shell', async () => {
    const account = await confirmedAccount();
    const page = host.page;
    await page.goto(`${HOST_APP_ORIGIN}/login`);
    await page.getByRole('textbox', { name: 'EMAIL OR USERNAME' }).fill(account.username.toUpperCase());
    await page.getByRole('textbox', { name: 'PASSWORD' }).fill(account.password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.waitForURL(`${HOST_APP_ORIGIN}/(shell)`, { timeout: 30000 });
    // The saved account is in the host's secure storage (through its bridge), not in the page's storage.
    const saved = await page.evaluate(() =>
      (window as unknown as { __HALVANE_INTERNALS__: { invoke(cmd: string, args: object): Promise<string | null> } }).__HALVANE_INTERNALS__.invoke(
        'secure_storage_get',
        { key: 'halvane.savedAccounts.v1' },
      ),
    );
    expect(saved).toContain(account.username);
    expect(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('halvane.secure.')))).toEqual([]);
  });
});
