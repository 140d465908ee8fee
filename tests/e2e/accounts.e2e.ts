// Sign-in, sign-up, e-mail confirmation and password recovery in Chromium, driven by the screens' own texts.
// The first part needs no Backend (local checks only); the second runs against the local Backend.

import { randomUUID } from 'node:crypto';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import blockedTerms from '../../client/accounts/data/blockedTerms.json';
import {
  backendUnavailableReason,
  buildAndServeClient,
  launchBrowser,
  startLocalBackend,
  waitForPath,
  type BrowserSession,
  type LocalBackend,
  type ServedClient,
} from './harness';

const LOGIN = '[data-route="/(auth)/login"]';

interface Alert {
  title: string;
  message: string;
}

/** Waits for the themed alert, answers its title and message and dismisses it. */
async function takeAlert(page: Page, timeout = 20000): Promise<Alert> {
  await page.waitForSelector('#halvane-themed-alert', { timeout });
  const alert = await page.evaluate(() => {
    const card = document.querySelector('#halvane-themed-alert > div')!;
    return { title: card.children[0].textContent ?? '', message: card.children[1].textContent ?? '' };
  });
  await page.click('#halvane-themed-alert button');
  await page.waitForSelector('#halvane-themed-alert', { state: 'detached' });
  return alert;
}

const field = (page: Page, label: string) => page.getByLabel(label, { exact: true });

async function openSignUp(page: Page, baseUrl: string) {
  await page.goto(`${baseUrl}/login?mode=signup`);
  await page.waitForSelector(LOGIN);
  await page.getByRole('heading', { name: 'Set up your identity' }).waitFor();
}

interface SignUpValues {
  displayName?: string;
  username?: string;
  email?: string;
  password?: string;
  confirmation?: string;
  age?: 'Under 13' | '13–17' | '18+';
}

async function fillSignUp(page: Page, values: SignUpValues) {
  if (values.displayName !== undefined) await field(page, 'DISPLAY NAME').fill(values.displayName);
  if (values.email !== undefined) await field(page, 'EMAIL').fill(values.email);
  if (values.username !== undefined) await field(page, 'USERNAME').fill(values.username);
  if (values.password !== undefined) await field(page, 'PASSWORD').fill(values.password);
  if (values.confirmation !== undefined) await field(page, 'CONFIRM PASSWORD').fill(values.confirmation);
  if (values.age) await page.getByRole('radio', { name: values.age, exact: true }).click();
}

describe('auth screens without a Backend', () => {
  let client: ServedClient;
  let browser: BrowserSession;

  beforeAll(async () => {
    // Nothing listens there: the checks below must all be answered locally.
    client = await buildAndServeClient({ backendUrl: 'http://127.0.0.1:9', publishableKey: 'e2e-publishable-key' });
    browser = await launchBrowser();
  });

  afterAll(async () => {
    await browser?.close();
    await client?.close();
  });

  it('answers the sign-up checks in their order, from the confirmation field', async () => {
    const page = await browser.context.newPage();
    await openSignUp(page, client.url);
    const submit = () => field(page, 'CONFIRM PASSWORD').press('Enter');
    const term = (blockedTerms as string[])[1];
    const steps: Array<[SignUpValues, string, string]> = [
      [{ email: 'not-an-address', password: 'short' }, 'Email required', 'Enter a valid email address to create your account.'],
      [{ email: 'Someone@Mailinator.com.' }, 'Email unavailable', 'Use a permanent email address to create your account.'],
      [{ email: 'someone@example.com', password: 'NOLOWERCASE1!' }, 'Password too weak', 'Use at least 12 characters with an uppercase letter, a number, and a special character.'],
      [{ password: 'Good-password-1', confirmation: 'Good-password-2' }, 'Passwords do not match', 'Re-enter your password confirmation and try again.'],
      [{ confirmation: 'Good-password-1', displayName: ' J ' }, 'Display name needed', 'Add the name people should see in chats and feeds.'],
      [{ displayName: 'Jo Doe', username: 'J!' }, 'Username needed', 'Choose a username with at least 3 characters.'],
      [{ username: `x${term}` }, 'Username unavailable', 'Username contains a word that is not allowed.'],
      [{ username: 'jodoe', displayName: `Mr ${term.toUpperCase()}` }, 'Display name unavailable', 'Display name contains a word that is not allowed.'],
      [{ displayName: 'Jo Doe' }, 'Age range required', 'Pick your age range so we can apply the right defaults.'],
    ];
    for (const [values, title, message] of steps) {
      await fillSignUp(page, values);
      await submit();
      expect(await takeAlert(page)).toEqual({ title, message });
    }
    await page.close();
  });

  it('shows the strength meter; keeps "Create account" disabled for under 13 with the notice', async () => {
    const page = await browser.context.newPage();
    await openSignUp(page, client.url);
    await fillSignUp(page, {
      displayName: 'Young One',
      email: 'young@example.com',
      password: 'Good-password-1',
      confirmation: 'Good-password-1',
      age: '18+',
    });
    const meter = page.locator('[data-testid="password-strength"]');
    expect(await meter.textContent()).toContain('Strong');
    expect(await meter.locator('li[data-met="true"]').count()).toBe(5);
    await field(page, 'PASSWORD').fill('abc');
    expect(await meter.textContent()).toContain('Weak');
    expect(await meter.locator('li[data-met="true"]').allTextContents()).toEqual(['✓One lowercase letter']);
    await field(page, 'PASSWORD').fill('Good-password-1');

    const create = page.getByRole('button', { name: 'Create account', exact: true });
    expect(await create.isEnabled()).toBe(true);
    await page.getByRole('radio', { name: 'Under 13' }).click();
    expect(await create.isEnabled()).toBe(false);
    await page.getByText('Halvane currently requires users to be at least 13 years old to create an account.').waitFor();
    await field(page, 'CONFIRM PASSWORD').press('Enter');
    expect(await takeAlert(page)).toEqual({
      title: 'Account unavailable',
      message: 'Halvane currently requires users to be at least 13 years old.',
    });
    await page.close();
  });

  it('suggests a username until the field is typed into', async () => {
    const page = await browser.context.newPage();
    await openSignUp(page, client.url);
    await fillSignUp(page, { displayName: 'Jo Doe' });
    expect(await field(page, 'USERNAME').inputValue()).toBe('jo_doe');
    await fillSignUp(page, { displayName: 'Al' });
    expect(await field(page, 'USERNAME').inputValue()).toMatch(/^al_\d{3}$/);
    await field(page, 'USERNAME').fill('My Handle!');
    expect(await field(page, 'USERNAME').inputValue()).toBe('myhandle');
    await fillSignUp(page, { displayName: 'Someone Else' });
    expect(await field(page, 'USERNAME').inputValue()).toBe('myhandle');
    await page.close();
  });

  it('refuses a username identifier that normalises below 3 characters without calling the Backend', async () => {
    const page = await browser.context.newPage();
    await page.goto(`${client.url}/login`);
    await page.waitForSelector(LOGIN);
    await field(page, 'PASSWORD').press('Enter');
    expect(await takeAlert(page)).toEqual({
      title: 'Check your details',
      message: 'Enter your email or username and password to continue.',
    });
    await field(page, 'EMAIL OR USERNAME').fill('J!o');
    await field(page, 'PASSWORD').fill('anything');
    await field(page, 'PASSWORD').press('Enter');
    expect(await takeAlert(page)).toEqual({ title: 'Sign in failed', message: 'Enter a valid email or username.' });
    await page.close();
  });

  it('sends reset-password without a session back to forgot-password', async () => {
    const page = await browser.context.newPage();
    await page.goto(`${client.url}/reset-password`);
    expect(await takeAlert(page)).toEqual({
      title: 'Reset link expired',
      message: 'Open the latest password reset email and try again.',
    });
    await waitForPath(page, '/forgot-password');
    await page.close();
  });

  it('sends a callback without credentials to the sign-in screen', async () => {
    const page = await browser.context.newPage();
    await page.goto(`${client.url}/auth/callback?redirectTo=%2Ffriends`);
    await waitForPath(page, '/login');
    await page.waitForSelector(LOGIN);
    await page.close();
  });
});

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the accounts suite against the Backend: ${skipReason}`);

describe.skipIf(!!skipReason)('accounts against the local Backend', () => {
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

  interface Mail {
    to: string;
    subject: string;
    links: string[];
  }

  async function mailsTo(email: string): Promise<Mail[]> {
    return ((await backend.mailbox()) as Mail[]).filter((m) => m.to.toLowerCase() === email.toLowerCase());
  }

  /** The first link of the newest mail to this address, once more than `before` mails have arrived. */
  async function mailLink(email: string, before = 0): Promise<string> {
    for (let attempt = 0; attempt < 80; attempt++) {
      const mails = await mailsTo(email);
      if (mails.length > before && mails[mails.length - 1].links.length) return mails[mails.length - 1].links[0];
      await new Promise((r) => setTimeout(r, 250));
    }
    throw new Error(`no mail with a link for ${email}`);
  }

  /** Where a mailed link leads back into the client. */
  const callbackOf = (link: string) => new URL(link).searchParams.get('redirect_to') ?? link;

  async function freshPage() {
    const page = await browser.context.newPage();
    await page.goto(`${client.url}/login`);
    await page.evaluate(() => {
      localStorage.clear();
      sessionStorage.clear();
    });
    return page;
  }

  async function signIn(page: Page, identifier: string, password: string) {
    await page.goto(`${client.url}/login`);
    await page.waitForSelector(LOGIN);
    await field(page, 'EMAIL OR USERNAME').fill(identifier);
    await field(page, 'PASSWORD').fill(password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  }

  const account = {
    username: `e2e_${randomUUID().slice(0, 8)}`,
    email: `e2e.${randomUUID().slice(0, 8)}@example.test`,
    password: `Sign-up-${randomUUID().slice(0, 6)}-1`,
  };

  it('signs up, confirms through the mailed link and lands in the shell', async () => {
    const page = await freshPage();
    await openSignUp(page, client.url);
    await fillSignUp(page, {
      displayName: 'E2E Person',
      username: account.username,
      email: account.email.replace('e2e.', 'E2E.'),
      password: account.password,
      confirmation: account.password,
      age: '18+',
    });
    // A sign-up without a session sends no write to the users table: it could only be refused.
    const userWrites: string[] = [];
    page.on('request', (request) => {
      if (request.method() === 'PATCH' && request.url().includes('/rest/v1/users')) userWrites.push(request.url());
    });
    await page.getByRole('button', { name: 'Create account', exact: true }).click();
    await waitForPath(page, '/check-email', 30000);
    await page.getByText('Check your email').waitFor();
    await page.getByText(account.email).waitFor();
    expect(userWrites).toEqual([]);
    // Against the local Backend the screen says where the confirmation e-mail went.
    expect(await page.locator('[data-dev-mailbox] a').getAttribute('href')).toBe(`${backend.url.replace(/\/+$/, "")}/dev/mailbox`);

    // The same address with a "+" suffix is refused before the Backend sign-up.
    const other = await freshPage();
    await openSignUp(other, client.url);
    await fillSignUp(other, {
      displayName: 'Copy Cat',
      username: `${account.username}x`.slice(0, 20),
      email: account.email.replace('@', '+again@'),
      password: account.password,
      confirmation: account.password,
      age: '13–17',
    });
    await other.getByRole('button', { name: 'Create account', exact: true }).click();
    expect(await takeAlert(other)).toEqual({
      title: 'Email already in use',
      message: 'That email address is already associated with an account.',
    });
    await fillSignUp(other, { email: `fresh.${randomUUID().slice(0, 8)}@example.test`, username: account.username.toUpperCase() });
    await other.getByRole('button', { name: 'Create account', exact: true }).click();
    expect(await takeAlert(other)).toEqual({
      title: 'Username taken',
      message: 'That username is already in use. Pick another one and try again.',
    });
    await other.close();

    const link = await mailLink(account.email);
    expect(callbackOf(link)).toBe(`${client.url}/auth/callback?redirectTo=%2F%28shell%29`);
    await page.goto(link);
    await waitForPath(page, '/(shell)', 30000);
    await page.close();
  });

  it('signs in by e-mail and by username; a wrong password shows the Backend message', async () => {
    const page = await freshPage();
    await signIn(page, account.email.toUpperCase(), `${account.password}-wrong`);
    const wrong = await takeAlert(page);
    expect(wrong.title).toBe('Sign in failed');
    expect(wrong.message.length).toBeGreaterThan(0);
    expect(wrong.message).not.toBe('Enter a valid email or username.');

    await signIn(page, account.email, account.password);
    await waitForPath(page, '/(shell)', 30000);
    const saved = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('halvane.secure.')));
    expect(saved).toContain('halvane.secure.halvane.savedAccounts.v1');

    const second = await freshPage();
    await signIn(second, ` ${account.username.toUpperCase()} `, account.password);
    await waitForPath(second, '/(shell)', 30000);
    await second.close();

    const third = await freshPage();
    await signIn(third, 'nobody_by_that_name', account.password);
    expect(await takeAlert(third)).toEqual({ title: 'Sign in failed', message: 'Invalid login credentials.' });
    await third.close();
    await page.close();
  });

  it('installs link tokens only without a code, and opens reset-password for a fragment type "recovery"', async () => {
    const tokens = async () => {
      const response = await fetch(`${backend.url}/auth/v1/token?grant_type=password`, {
        method: 'POST',
        headers: { apikey: backend.anonKey, 'Content-Type': 'application/json' },
        body: JSON.stringify({ email: account.email, password: account.password }),
      });
      const session = (await response.json()) as { access_token: string; refresh_token: string };
      if (!response.ok) throw new Error(`password grant failed: ${JSON.stringify(session)}`);
      return `access_token=${session.access_token}&refresh_token=${session.refresh_token}`;
    };

    const page = await freshPage();
    await page.goto(`${client.url}/auth/callback?code=not-a-code#${await tokens()}`);
    await waitForPath(page, '/login', 30000);
    expect(await page.evaluate(() => localStorage.getItem('halvane.backend.session.v1'))).toBeNull();

    await page.goto(`${client.url}/auth/callback#${await tokens()}&type=recovery`);
    await waitForPath(page, '/reset-password', 30000);
    await page.getByRole('heading', { name: 'Set a new password' }).waitFor();
    expect(await page.evaluate(() => sessionStorage.getItem('halvane.auth.passwordRecovery'))).toBe('1');

    // While the recovery is under way the sign-in route holds the user on reset-password.
    await page.goto(`${client.url}/login`);
    await waitForPath(page, '/reset-password', 30000);
    await page.close();
  });

  it('recovers a forgotten password through the mailed link', async () => {
    const page = await freshPage();
    await page.goto(`${client.url}/forgot-password`);
    await page.getByRole('heading', { name: 'Forgot your password?' }).waitFor();
    const before = (await mailsTo(account.email)).length;
    await field(page, 'EMAIL').fill(account.email);
    await page.getByRole('button', { name: 'Send reset link' }).click();
    expect(await takeAlert(page)).toEqual({
      title: 'Reset email sent',
      message: 'Check your inbox for the password reset link, then come back here to finish updating your password.',
    });
    await waitForPath(page, '/login');

    const link = await mailLink(account.email, before);
    expect(callbackOf(link)).toBe(`${client.url}/auth/callback?mode=recovery`);
    await page.goto(link);
    await waitForPath(page, '/reset-password', 30000);
    await page.getByRole('heading', { name: 'Set a new password' }).waitFor();
    const next = `${account.password}-New`;
    await field(page, 'NEW PASSWORD').fill(next);
    await field(page, 'CONFIRM PASSWORD').fill(next);
    await page.getByRole('button', { name: 'Update password' }).click();
    expect(await takeAlert(page)).toEqual({ title: 'Password updated', message: 'Your password has been updated successfully.' });
    await waitForPath(page, '/(shell)', 30000);
    expect(await page.evaluate(() => sessionStorage.getItem('halvane.auth.passwordRecovery'))).toBeNull();
    account.password = next;

    const again = await freshPage();
    await signIn(again, account.username, next);
    await waitForPath(again, '/(shell)', 30000);
    await again.close();
    await page.close();
  });
});
