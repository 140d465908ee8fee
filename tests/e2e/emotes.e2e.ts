// Message text and emotes in Chromium against the local Backend and the local emote stand-in: the composer styles
// the draft while it is typed, the emote typeahead, the picker for the composer and for reactions, the formatting
// toolbar, and hostile message text rendering inert for the other member.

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
if (skipReason) console.warn(`[e2e] skipping the emote suite: ${skipReason}`);

describe.skipIf(!!skipReason)('message text and emotes', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  const browsers: BrowserSession[] = [];
  let serverId: number;
  let channelId: number;
  let pageA: Page;
  let pageB: Page;

  async function open(userId: string, session: Session): Promise<Page> {
    const browser = await launchBrowser();
    browsers.push(browser);
    const page = browser.page;
    await storeSession(page, client.url, session, {
      userId,
      state: { mode: 'servers', selectedServerId: serverId, selectedChannelId: channelId, mainContentView: 'default' },
    });
    await page.goto(`${client.url}/(shell)`);
    await page.getByRole('textbox', { name: 'Message' }).waitFor({ timeout: 60000 });
    return page;
  }

  const box = (page: Page) => page.getByRole('textbox', { name: 'Message' });
  const row = (page: Page, text: string | RegExp) => page.locator('[data-message-id]', { has: page.locator('[data-message-text]', { hasText: text }) });
  const draftText = (page: Page) =>
    box(page).evaluate((el) => {
      let out = '';
      const walk = (node: Node) => {
        if (node.nodeType === 3) out += node.nodeValue;
        else if (node instanceof Element && node.hasAttribute('data-emote-token')) out += node.getAttribute('data-emote-token');
        else if (node instanceof Element && node.tagName === 'BR' && !node.hasAttribute('data-composer-end')) out += '\n';
        else node.childNodes.forEach(walk);
      };
      el.childNodes.forEach(walk);
      return out;
    });

  beforeAll(async () => {
    backend = await startLocalBackend();
    const [served, alice, bob] = await Promise.all([
      buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey }),
      createSignedInUser(backend, 'emo_a', 'Alice'),
      createSignedInUser(backend, 'emo_b', 'Bob'),
    ]);
    client = served;
    const owner = backend.client();
    await owner.auth.setSession(alice.session);
    const made = await owner.from('servers').insert({ display_name: 'Talk', visibility: 'private' }).select('id').single();
    if (made.error) throw made.error;
    serverId = (made.data as { id: number }).id;
    const admin = backend.client({ serviceRole: true });
    const joined = await admin.from('server_members').insert({ server_id: serverId, user_id: bob.id, role: 'member' });
    if (joined.error) throw joined.error;
    const channel = await admin.from('channels').insert({ server_id: serverId, name: 'general', type: 'text' }).select('id').single();
    if (channel.error) throw channel.error;
    channelId = (channel.data as { id: number }).id;
    [pageA, pageB] = await Promise.all([open(alice.id, alice.session), open(bob.id, bob.session)]);
    await pageB.waitForTimeout(1500);
  }, 240_000);

  afterAll(async () => {
    for (const browser of browsers) await browser.close().catch(() => undefined);
    await client?.close();
    await backend?.stop();
  });

  it('styles "**bold** :wave:" while it is typed and renders it the same for the other member', async () => {
    await box(pageA).click();
    await pageA.keyboard.type('**bold** :wave:', { delay: 25 });
    const editor = box(pageA);
    await editor.locator('strong', { hasText: 'bold' }).waitFor();
    expect(await editor.locator('[data-md-marker]').allInnerTexts()).toEqual(['**', '**']);
    await editor.locator('[data-emote-token=":wave:"] img').waitFor();
    expect(await draftText(pageA)).toBe('**bold** :wave:');
    await pageA.keyboard.press('Enter');

    for (const page of [pageA, pageB]) {
      const message = row(page, 'bold');
      await message.waitFor({ timeout: 30000 });
      expect(await message.locator('[data-message-text] strong').innerText()).toBe('bold');
      const emote = message.locator('[data-message-text] img[data-emote=":wave:"]');
      await emote.waitFor();
      expect(await emote.evaluate((img: HTMLImageElement) => [img.width, img.height])).toEqual([20, 20]);
      await expect.poll(() => emote.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(64);
    }
    expect(await draftText(pageA)).toBe('');
  }, 120_000);

  it('suggests five emotes for ":ka", moves with the arrows and inserts with Enter; a space closes the list', async () => {
    await box(pageA).click();
    await pageA.keyboard.type(':ka');
    const suggestions = pageA.locator('[data-emote-suggestion]');
    await expect.poll(() => suggestions.count(), { timeout: 10000 }).toBe(5);
    expect(await suggestions.evaluateAll((els) => els.map((el) => el.getAttribute('data-emote-suggestion')))).toEqual(['kale', 'kayak', 'karate', 'katana', 'kangaroo']);
    await pageA.keyboard.press('ArrowDown');
    await pageA.keyboard.press('ArrowDown');
    await pageA.keyboard.press('ArrowUp');
    expect(await pageA.locator('[data-emote-suggestion][aria-selected="true"]').getAttribute('data-emote-suggestion')).toBe('kayak');
    await pageA.keyboard.press('Enter');
    await box(pageA).locator('[data-emote-token=":kayak:"] img').waitFor();
    expect(await draftText(pageA)).toBe(':kayak: ');
    expect(await suggestions.count()).toBe(0);

    await pageA.keyboard.type(':ka');
    await expect.poll(() => suggestions.count(), { timeout: 10000 }).toBe(5);
    await pageA.keyboard.type(' ');
    expect(await suggestions.count()).toBe(0);
    await pageA.keyboard.press('Backspace');
    await pageA.keyboard.press('Backspace');
    await pageA.keyboard.press('Backspace');
    await pageA.keyboard.press('Backspace');
    expect(await draftText(pageA)).toBe(':kayak: ');
    await pageA.keyboard.press('Enter');
    // A lone emote shows at 56 × 56.
    const lone = pageB.locator('[data-message-body="emote"][data-emote=":kayak:"]');
    await lone.waitFor({ timeout: 30000 });
    expect(await lone.evaluate((img: HTMLImageElement) => [img.width, img.height])).toEqual([56, 56]);
  }, 120_000);

  it('wraps a selection from the toolbar and keeps the text selected', async () => {
    await box(pageA).click();
    await pageA.keyboard.type('say word');
    for (let i = 0; i < 4; i++) await pageA.keyboard.press('Shift+ArrowLeft');
    await pageA.getByRole('toolbar', { name: 'Formatting' }).getByRole('button', { name: 'Bold italic' }).click();
    expect(await draftText(pageA)).toBe('say ***word***');
    expect(await pageA.evaluate(() => window.getSelection()?.toString())).toBe('word');
    await pageA.keyboard.press('End');
    // The box grows with a second line and shrinks back once the draft is sent.
    const height = () => box(pageA).evaluate((el) => el.getBoundingClientRect().height);
    const oneLine = await height();
    await pageA.keyboard.press('Shift+Enter');
    await pageA.keyboard.type('next line');
    expect(await draftText(pageA)).toBe('say ***word***\nnext line');
    expect(await height()).toBeGreaterThan(oneLine);
    await pageA.keyboard.press('Enter');
    await expect.poll(height).toBe(oneLine);
    const message = row(pageB, 'next line');
    await message.waitFor({ timeout: 30000 });
    expect(await message.locator('em strong, strong em').innerText()).toBe('word');
    expect(await message.locator('[data-message-text]').innerText()).toContain('word\nnext line');
  }, 120_000);

  it('the picker adds an emote to the draft, reacts with one, and shows its errors', async () => {
    await pageA.locator('[data-composer-emote-button]').click();
    const dialog = pageA.getByRole('dialog', { name: 'Emotes' });
    await dialog.getByRole('button', { name: 'heart', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await draftText(pageA)).toBe(':heart: ');
    await box(pageA).press('Enter');
    await pageB.locator('[data-message-text] [data-emote=":heart:"]').first().waitFor({ timeout: 30000 });

    const target = pageB.locator('[data-message-id]', { has: pageB.locator('[data-emote=":heart:"]') }).last();
    await target.hover();
    await target.getByRole('button', { name: 'React' }).click();
    const picker = pageB.getByRole('dialog', { name: 'Emotes' });
    await picker.getByPlaceholder('Search 7TV global emotes…').fill('par');
    await picker.getByRole('button', { name: 'party', exact: true }).click();
    const chip = pageA.locator('[data-message-id]', { has: pageA.locator('[data-emote=":heart:"]') }).last().locator('[data-reaction="party"]');
    await expect.poll(() => chip.locator('[data-reaction-count]').textContent(), { timeout: 30000 }).toBe('1');
    expect(await chip.locator('img').getAttribute('src')).toMatch(/\/emote\/[0-9a-f]{24}\/2x\.webp$/);

    await pageB.locator('[data-composer-emote-button]').click();
    await picker.getByPlaceholder('Search 7TV global emotes…').fill('!error the emote service is down');
    await picker.getByText('Failed to load emotes.').waitFor();
    expect(await picker.innerText()).toContain('the emote service is down');
    await pageB.keyboard.press('Escape');
    await picker.waitFor({ state: 'detached' });
  }, 120_000);

  it('renders hostile message text inert: no markup, no script, links only http(s) and opened outside', async () => {
    await pageB.evaluate(() => {
      (window as unknown as { pwned?: number }).pwned = 0;
    });
    const hostile = [
      '<img src=x onerror="window.pwned=1"> **h1**',
      '[js](javascript:window.pwned=2) [data](data:text/html,<script>window.pwned=3</script>) [ok](https://example.test/a)',
      '![pixel](https://tracker.example.test/p.png) :wave" onerror="window.pwned=4:',
    ].join('\n');
    await box(pageA).click();
    await pageA.keyboard.insertText(hostile);
    await pageA.keyboard.press('Enter');
    const message = row(pageB, 'h1');
    await message.waitFor({ timeout: 30000 });
    await pageB.waitForTimeout(500);
    const text = message.locator('[data-message-text]');
    expect(await text.innerText()).toContain('<img src=x onerror=');
    expect(await text.locator('img').count()).toBe(0);
    const links = await text.locator('a').evaluateAll((els) => els.map((a) => [a.getAttribute('href'), a.getAttribute('target'), a.getAttribute('rel')]));
    // A written image is never loaded; it stays a plain link like any other.
    expect(links).toEqual([
      ['https://example.test/a', '_blank', 'noopener noreferrer nofollow'],
      ['https://tracker.example.test/p.png', '_blank', 'noopener noreferrer nofollow'],
    ]);
    expect(await pageB.evaluate(() => (window as unknown as { pwned?: number }).pwned)).toBe(0);
  }, 120_000);
});
