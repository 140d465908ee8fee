// The feed in Chromium with two users: A posts to a server with a flair from its feed, B votes, comments and
// replies from the global feed, and A sees the score and the thread.

import { randomUUID } from 'node:crypto';
import type { Session, SupabaseClient } from '@supabase/supabase-js';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  backendUnavailableReason,
  buildAndServeClient,
  launchBrowser,
  startLocalBackend,
  storeSession,
  type BrowserSession,
  type LocalBackend,
  type ServedClient,
} from './harness';

const SLOW = { timeout: 20000, interval: 200 };

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the feed suite: ${skipReason}`);

interface Account {
  id: string;
  session: Session;
  client: SupabaseClient;
}

describe.skipIf(!!skipReason)('feed', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let browserA: BrowserSession;
  let browserB: BrowserSession;
  let alice: Account;
  let bob: Account;
  let a: Page;
  let b: Page;
  let serverId: number;
  const title = `Harvest day ${randomUUID().slice(0, 6)}`;

  async function account(prefix: string, displayName: string): Promise<Account> {
    const tag = randomUUID().slice(0, 8);
    const email = `${prefix}-${tag}@example.test`;
    const password = `Pw-${randomUUID()}!`;
    const { id } = await backend.createUser(email, password, { username: `${prefix}_${tag}`, display_name: displayName, age_range: '18_plus' });
    const c = backend.client();
    const { data, error } = await c.auth.signInWithPassword({ email, password });
    if (error || !data.session) throw error ?? new Error('no session');
    return { id, session: data.session, client: c };
  }

  async function openShell(browser: BrowserSession, who: Account): Promise<Page> {
    const page = await browser.context.newPage();
    page.on('dialog', (dialog) => void dialog.accept());
    await storeSession(page, client.url, who.session);
    await page.goto(`${client.url}/(shell)`);
    await page.waitForSelector('[data-halvane-shell]', { timeout: 30000 });
    return page;
  }

  const card = (page: Page) => page.locator('[data-post-card]', { hasText: title });

  beforeAll(async () => {
    backend = await startLocalBackend();
    client = await buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey });
    [browserA, browserB] = await Promise.all([launchBrowser(), launchBrowser()]);
    [alice, bob] = await Promise.all([account('alice', 'Alice'), account('bob', 'Bob')]);
    const { data: server, error } = await alice.client.from('servers').insert({ display_name: 'Orchard', handle: 'orchard' }).select('id').single();
    if (error) throw error;
    serverId = Number(server.id);
    for (const [name, color] of [['News', '#3366ff'], ['Question', '#22aa55']]) {
      const { error: flairError } = await alice.client.from('post_flairs').insert({ server_id: serverId, name, color });
      if (flairError) throw flairError;
    }
    const { error: joinError } = await bob.client.from('server_members').insert({ server_id: serverId, user_id: bob.id, role: 'member' });
    if (joinError) throw joinError;
  });

  afterAll(async () => {
    await browserA?.close();
    await browserB?.close();
    await client?.close();
    await backend?.stop();
  });

  it('A posts to the server from its feed with a flair', async () => {
    a = await openShell(browserA, alice);
    await a.locator('[data-server-rail] [aria-label="Orchard"]').click();
    await a.locator('[data-halvane-popup-trigger="server-header"]').click();
    await a.getByRole('menuitem', { name: 'Feed' }).click();
    await a.getByText('No posts yet').waitFor(SLOW);
    await a.getByRole('button', { name: 'Create First Post' }).click();
    await a.locator('[data-main-view="create-post"]').waitFor();
    expect(await a.locator('[data-post-destination]').textContent()).toContain('Joined · Public');
    expect(await a.locator('[data-post-submit="header"]').isDisabled()).toBe(true);
    await a.getByLabel('Title').fill(title);
    await a.getByLabel('Body').fill('Bring   baskets.\nAnd <b>ladders</b>.');
    await expect.poll(() => a.getByLabel('Flair').locator('option').allTextContents(), SLOW).toEqual(['None', 'News', 'Question']);
    await a.getByLabel('Flair').selectOption({ label: 'News' });
    await a.locator('[data-post-submit="form"]').click();
    await card(a).waitFor(SLOW);
    expect(await card(a).locator('[data-flair]').textContent()).toBe('News');
    // Markup in a post is text, never elements.
    expect(await card(a).locator('[data-post-snippet]').textContent()).toBe('Bring baskets. And <b>ladders</b>.');
    expect(await card(a).locator('b').count()).toBe(0);
  });

  it('B votes, comments and replies to the comment from the global feed', async () => {
    b = await openShell(browserB, bob);
    await b.locator('[data-server-rail]').getByRole('button', { name: 'Global Feed' }).click();
    await card(b).waitFor(SLOW);
    expect(await card(b).textContent()).toContain('h/orchard');
    await card(b).getByRole('button', { name: 'Upvote post' }).click();
    expect(await card(b).locator('[data-score]').textContent()).toBe('1');
    await card(b).locator('h3').click();
    const post = b.locator('[data-main-view="feed-post"]');
    await post.getByText('No comments yet. Start the conversation!').waitFor(SLOW);
    expect(await post.locator('[data-open-post] [data-feed-text]').textContent()).toBe('Bring   baskets.\nAnd <b>ladders</b>.');
    expect(await post.locator('[data-open-post] [data-feed-text] b').count()).toBe(0);
    await b.getByLabel('Write a comment').fill('Count me in');
    await b.getByLabel('Write a comment').press('Enter');
    const first = post.locator('[data-comment][data-depth="0"]');
    await first.waitFor(SLOW);
    await first.getByRole('button', { name: 'Reply' }).click();
    expect(await b.locator('[data-reply-banner]').textContent()).toContain('Replying to Bob');
    await b.getByLabel('Write a comment').fill('Bringing a ladder');
    await b.getByRole('button', { name: 'Send' }).click();
    await post.locator('[data-comment][data-depth="1"]', { hasText: 'Bringing a ladder' }).waitFor(SLOW);
    expect(await first.getByRole('button', { name: 'Reply (1)' }).count()).toBe(1);
    expect(await post.locator('[data-open-post] [data-comment-count]').textContent()).toBe('2 comments');
    await post.locator('[data-comment][data-depth="1"]').getByRole('button', { name: 'Upvote comment' }).click();
    expect(await post.locator('[data-comment][data-depth="1"] [data-score]').first().textContent()).toBe('1');
  });

  it('A sees the score and the thread; the global feed shows the post', async () => {
    // The server feed follows comments live.
    await expect.poll(() => card(a).locator('[data-comment-count]').textContent(), SLOW).toContain('2');
    await a.locator('[data-server-rail]').getByRole('button', { name: 'Global Feed' }).click();
    await card(a).waitFor(SLOW);
    await expect.poll(() => card(a).locator('[data-score]').textContent(), SLOW).toBe('1');
    expect(await card(a).locator('[data-comment-count]').textContent()).toContain('2');
    await card(a).locator('h3').click();
    const post = a.locator('[data-main-view="feed-post"]');
    const reply = post.locator('[data-comment][data-depth="0"] [data-comment][data-depth="1"]');
    await reply.waitFor(SLOW);
    expect(await reply.locator('[data-feed-text]').textContent()).toBe('Bringing a ladder');
    expect(await reply.locator('[data-score]').textContent()).toBe('1');
    // Votes are A's own: B's up arrow is not pressed for A.
    expect(await post.locator('[data-open-post]').getByRole('button', { name: 'Upvote post' }).getAttribute('aria-pressed')).toBe('false');
  });

  it('the standalone server feed shows the posts, takes a content-only post and a plain-text comment', async () => {
    await b.goto(`${client.url}/(shell)/server-feed?serverId=${serverId}&serverName=Orchard`);
    const screen = b.locator('[data-standalone-server-feed]');
    await screen.getByRole('heading', { name: 'Orchard' }).waitFor(SLOW);
    await screen.locator('[data-post-card]', { hasText: 'Bring   baskets.' }).waitFor(SLOW);
    await screen.getByLabel('New post').fill('Quick note');
    await screen.getByRole('button', { name: 'Post', exact: true }).click();
    const note = screen.locator('[data-post-card]', { hasText: 'Quick note' });
    await note.waitFor(SLOW);
    await note.getByRole('button', { name: /💬/ }).click();
    await note.getByLabel('Write a comment').fill('plain words');
    await note.getByRole('button', { name: 'Send' }).click();
    await note.locator('[data-comment]', { hasText: 'plain words' }).waitFor(SLOW);
    const { data } = await bob.client.from('post_comments').select('content').eq('author_id', bob.id).order('id', { ascending: false }).limit(1).single();
    expect(data!.content).toBe('plain words');
  });
});
