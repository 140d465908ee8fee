// The same sign-in in the desktop host's window (WebKitGTK under WebKitWebDriver), against the local Backend.
// The host's embedded client carries the build-time Backend address, so the window is pointed at a client
// build made for this test's Backend.

import { randomUUID } from 'node:crypto';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  backendUnavailableReason,
  buildAndServeClient,
  REPO_ROOT,
  startLocalBackend,
  type LocalBackend,
  type ServedClient,
} from './harness';

const WEBDRIVER_HELPERS = join(REPO_ROOT, 'host/tests/window/webdriver.mjs');

function hostUnavailableReason(): string | null {
  if (!process.env.DISPLAY) return 'no DISPLAY';
  if (!existsSync(join(REPO_ROOT, 'build/bin/halvane'))) return 'the desktop host is not built';
  if (!existsSync(WEBDRIVER_HELPERS)) return 'the host window test helpers are missing';
  if (!['/usr/bin/WebKitWebDriver', '/usr/local/bin/WebKitWebDriver'].some(existsSync)) return 'WebKitWebDriver is missing';
  return backendUnavailableReason();
}

const skipReason = hostUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the sign-in in the host window: ${skipReason}`);

interface HostSession {
  run(body: string, ...args: unknown[]): Promise<any>;
  command(method: string, path: string, body?: unknown): Promise<any>;
  hostPid(): number;
  stop(): Promise<void>;
}

describe.skipIf(!!skipReason)('sign-in in the host window', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let helpers: { Session: { start(): Promise<HostSession> }; waitFor(what: string, check: () => unknown, ms?: number): Promise<any> };
  let session: HostSession;
  let hostPid = 0;

  beforeAll(async () => {
    helpers = await import(/* @vite-ignore */ WEBDRIVER_HELPERS);
    backend = await startLocalBackend();
    client = await buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey });
    session = await helpers.Session.start();
    hostPid = session.hostPid();
  });

  afterAll(async () => {
    await session?.stop();
    if (hostPid) {
      try {
        process.kill(hostPid);
      } catch {
        // already gone
      }
    }
    await client?.close();
    await backend?.stop();
  });

  /** A confirmed account: signed up through the auth API and confirmed through the mailed link. */
  async function confirmedAccount() {
    const username = `host_${randomUUID().slice(0, 8)}`;
    const email = `${username}@example.test`;
    const password = `Host-sign-in-${randomUUID().slice(0, 6)}!`;
    const response = await fetch(`${backend.url}/auth/v1/signup`, {
      method: 'POST',
      headers: { apikey: backend.anonKey, 'Content-Type': 'application/json' },
      body: JSON.stringify({ email, password, data: { username, display_name: 'Host Person', age_range: '18_plus' } }),
    });
    expect(response.ok).toBe(true);
    for (let attempt = 0; attempt < 80; attempt++) {
      const mails = (await backend.mailbox()) as Array<{ to: string; links: string[] }>;
      const link = mails.filter((m) => m.to === email).pop()?.links[0];
      if (link) {
        await fetch(link, { redirect: 'manual' });
        return { username, email, password };
      }
      await new Promise((r) => setTimeout(r, 250));
    }
    throw new Error(`no confirmation mail for ${email}`);
  }

  async function element(css: string): Promise<string> {
    const found = await session.command('POST', '/element', { using: 'css selector', value: css });
    return Object.values(found)[0] as string;
  }

  async function typeInto(label: string, text: string) {
    const id = await session.run(
      `const label = [...document.querySelectorAll('label')].find((l) => l.textContent === a[0]);
       return label ? label.htmlFor : null;`,
      label,
    );
    const input = await element(`[id="${id}"]`);
    await session.command('POST', `/element/${input}/value`, { text });
  }

  it('signs in by username and opens the shell', async () => {
    const account = await confirmedAccount();
    await session.command('POST', '/url', { url: `${client.url}/login` });
    await helpers.waitFor('the sign-in screen', () => session.run(`return !!document.querySelector('[data-route="/(auth)/login"]')`), 30000);
    await typeInto('EMAIL OR USERNAME', account.username.toUpperCase());
    await typeInto('PASSWORD', account.password);
    const button = await session.run(
      `const b = [...document.querySelectorAll('button')].find((x) => x.textContent === 'Sign in' && !x.getAttribute('role'));
       b.setAttribute('data-test-submit', '1'); return !b.disabled;`,
    );
    expect(button).toBe(true);
    await session.command('POST', `/element/${await element('[data-test-submit="1"]')}/click`, {});
    await helpers.waitFor('the shell', () => session.run('return location.pathname === "/(shell)"'), 30000);
    const saved = await session.run(`return Object.keys(localStorage).filter((k) => k.startsWith('halvane.secure.'))`);
    expect(saved).toContain('halvane.secure.halvane.savedAccounts.v1');
  });
});
