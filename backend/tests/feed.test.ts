// Feed tables and procedures on the local Backend with the real client library: who reads and writes posts,
// one vote per user and item, counters kept by the Backend whatever a client writes, flairs of the server only,
// the thread payload stored as given, moderation and keyset pages.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { SupabaseClient } from '@supabase/supabase-js';
import { startBackend, type Backend } from './harness';

type Row = Record<string, any>;

let backend: Backend;
let admin: SupabaseClient;
const users: Record<string, { id: string; client: SupabaseClient }> = {};
let publicServer: number;
let privateServer: number;
let flair: number;
let otherFlair: number;

async function must<T>(query: PromiseLike<{ data: T; error: any }>): Promise<NonNullable<T>> {
  const { data, error } = await query;
  if (error) throw error;
  return data as NonNullable<T>;
}

async function createServer(owner: string, visibility: 'public' | 'private', handle: string): Promise<number> {
  const row = (await must(users[owner].client.from('servers').insert({ display_name: handle, handle, visibility }).select('id').single())) as Row;
  return Number(row.id);
}

function post(as: string, fields: Row) {
  return users[as].client.from('posts').insert({ author_id: users[as].id, ...fields }).select('id, title, content, created_at, upvotes, downvotes, server_id').single();
}

async function counters(postId: number) {
  return (await must(admin.from('posts').select('upvotes, downvotes, comment_count').eq('id', postId).single())) as Row;
}

beforeAll(async () => {
  backend = await startBackend();
  admin = backend.client({ serviceRole: true });
  for (const name of ['owner', 'member', 'outsider']) {
    const { id, client } = await backend.signedInUser(`${name}@example.com`, 'Pass-word-123!', { username: name, display_name: name });
    users[name] = { id, client };
  }
  publicServer = await createServer('owner', 'public', 'feedpub');
  privateServer = await createServer('owner', 'private', 'feedpriv');
  await must(users.member.client.from('server_members').insert({ server_id: publicServer, user_id: users.member.id, role: 'member' }));
  await must(admin.from('server_members').insert({ server_id: privateServer, user_id: users.member.id, role: 'member' }));
  flair = Number(((await must(users.owner.client.from('post_flairs').insert({ server_id: publicServer, name: 'News', color: '#3366ff' }).select('id').single())) as Row).id);
  otherFlair = Number(((await must(admin.from('post_flairs').insert({ server_id: privateServer, name: 'Secret', color: '#ff0000' }).select('id').single())) as Row).id);
});

afterAll(async () => {
  for (const u of Object.values(users)) u.client.realtime.disconnect();
  await backend?.stop();
});

describe('posting', () => {
  it('lets members post into their server with its flairs, anyone post to their profile, and no one else', async () => {
    const stored = (await must(post('member', { server_id: publicServer, title: 'Hello', content: 'Body', flair_id: flair }))) as Row;
    expect(stored).toMatchObject({ title: 'Hello', content: 'Body', upvotes: 0, downvotes: 0, server_id: publicServer });
    const profile = (await must(post('outsider', { server_id: null, title: 'Mine', content: '' }))) as Row;
    expect(profile.server_id).toBeNull();

    const refusals: Array<[string, Row]> = [
      ['outsider', { server_id: publicServer, title: 'not a member' }],
      ['outsider', { server_id: privateServer, title: 'not a member' }],
      ['member', { server_id: publicServer, title: 'foreign flair', flair_id: otherFlair }],
      ['member', { server_id: null, title: 'flair on a profile post', flair_id: flair }],
      ['member', { server_id: publicServer, title: 'x'.repeat(201) }],
      ['member', { server_id: publicServer, title: '  ', content: '' }],
    ];
    for (const [as, fields] of refusals) {
      const { error } = await post(as, fields);
      expect(error, JSON.stringify(fields).slice(0, 80)).not.toBeNull();
    }
    // posting as someone else
    const { error } = await users.outsider.client.from('posts').insert({ author_id: users.member.id, title: 'forged' });
    expect(error).not.toBeNull();
  });

  it('keeps a private server posts, comments and flairs from non-members, in tables and procedures', async () => {
    const secret = (await must(post('member', { server_id: privateServer, title: 'Private', flair_id: otherFlair }))) as Row;
    await must(users.member.client.from('post_comments').insert({ post_id: secret.id, author_id: users.member.id, content: 'hidden' }));

    const seen = (await must(users.outsider.client.from('posts').select('id').eq('id', secret.id))) as Row[];
    expect(seen).toEqual([]);
    expect(await must(users.outsider.client.rpc('get_server_feed_posts', { p_server_id: privateServer, p_limit: 60 }))).toEqual([]);
    expect(await must(users.outsider.client.rpc('get_post_comments_detailed', { p_post_id: secret.id }))).toEqual([]);
    expect(await must(users.outsider.client.from('post_flairs').select('id').eq('server_id', privateServer))).toEqual([]);
    const feed = (await must(users.outsider.client.rpc('get_visible_feed_posts', { p_limit: 120 }))) as Row[];
    expect(feed.map((p) => p.id)).not.toContain(secret.id);
    // nor can they comment or vote on it
    expect((await users.outsider.client.from('post_comments').insert({ post_id: secret.id, author_id: users.outsider.id, content: 'x' })).error).not.toBeNull();
    expect((await users.outsider.client.from('post_votes').insert({ post_id: secret.id, user_id: users.outsider.id, vote_type: 'up' })).error).not.toBeNull();

    const memberView = (await must(users.member.client.rpc('get_server_feed_posts', { p_server_id: privateServer, p_limit: 60 }))) as Row[];
    expect(memberView.find((p) => p.id === secret.id)).toMatchObject({ flair_name: 'Secret', flair_color: '#ff0000', comment_count: 1, author_username: 'member' });
    expect((await must(users.member.client.rpc('get_visible_feed_posts', { p_limit: 120 })) as Row[]).map((p) => p.id)).toContain(secret.id);
  });
});

describe('votes and counters', () => {
  it('counts one vote per user, follows switches and undos, and ignores counters clients write', async () => {
    const p = (await must(post('member', { server_id: publicServer, title: 'Vote me' }))) as Row;
    const vote = (as: string, type: string) => users[as].client.from('post_votes').insert({ post_id: p.id, user_id: users[as].id, vote_type: type });

    await must(vote('outsider', 'up'));
    const again = await vote('outsider', 'up');
    expect(again.error?.code).toBe('23505');
    expect(await counters(p.id)).toMatchObject({ upvotes: 1, downvotes: 0 });

    // a voter's counter update (the client's "relative" write) succeeds without effect; so does the author's
    await must(users.outsider.client.from('posts').update({ upvotes: 1000, downvotes: 0 }).eq('id', p.id));
    await must(users.member.client.from('posts').update({ upvotes: 1000, downvotes: -5, title: 'Vote me!' }).eq('id', p.id));
    expect(await counters(p.id)).toMatchObject({ upvotes: 1, downvotes: 0 });
    // nor can a client insert a post with counters preset
    const preset = (await must(post('member', { server_id: publicServer, title: 'Preset', upvotes: 50, downvotes: 3 } as Row))) as Row;
    expect(preset).toMatchObject({ upvotes: 0, downvotes: 0 });

    // switch, undo, and a vote moved onto another post or voter is kept where it was
    await must(users.outsider.client.from('post_votes').update({ vote_type: 'down' }).eq('post_id', p.id).eq('user_id', users.outsider.id));
    expect(await counters(p.id)).toMatchObject({ upvotes: 0, downvotes: 1 });
    await must(users.owner.client.from('post_votes').insert({ post_id: p.id, user_id: users.owner.id, vote_type: 'down' }));
    expect(await counters(p.id)).toMatchObject({ upvotes: 0, downvotes: 2 });
    await must(users.outsider.client.from('post_votes').delete().eq('post_id', p.id).eq('user_id', users.outsider.id));
    expect(await counters(p.id)).toMatchObject({ upvotes: 0, downvotes: 1 });
    // another user's vote is neither visible nor removable
    expect(await must(users.outsider.client.from('post_votes').select('post_id').eq('post_id', p.id))).toEqual([]);
    await must(users.outsider.client.from('post_votes').delete().eq('post_id', p.id).eq('user_id', users.owner.id));
    expect(await counters(p.id)).toMatchObject({ downvotes: 1 });
    // a vote in another user's name
    expect((await users.outsider.client.from('post_votes').insert({ post_id: p.id, user_id: users.member.id, vote_type: 'up' })).error).not.toBeNull();

    const row = ((await must(users.owner.client.rpc('get_server_feed_posts', { p_server_id: publicServer, p_limit: 60 }))) as Row[]).find((r) => r.id === p.id);
    expect(row).toMatchObject({ upvotes: 0, downvotes: 1, my_vote: 'down', title: 'Vote me!' });
  });

  it('counts concurrent votes all', async () => {
    const p = (await must(post('owner', { server_id: null, title: 'Race' }))) as Row;
    const extra = await Promise.all(
      [0, 1, 2, 3, 4, 5].map((i) => backend.signedInUser(`voter${i}@example.com`, 'Pass-word-123!', { username: `voter${i}` })),
    );
    await Promise.all(extra.map((u, i) => must(u.client.from('post_votes').insert({ post_id: p.id, user_id: u.id, vote_type: i % 3 === 0 ? 'down' : 'up' }))));
    expect(await counters(p.id)).toMatchObject({ upvotes: 4, downvotes: 2 });
    for (const u of extra) u.client.realtime.disconnect();
  });

  it('keeps comment votes and comment counts the same way', async () => {
    const p = (await must(post('member', { server_id: publicServer, title: 'Thread' }))) as Row;
    const payload = JSON.stringify({ text: 'first', parent_comment_id: null, votes: { up: 0, down: 0, by_user: {} } });
    const c = (await must(users.outsider.client.from('post_comments').insert({ post_id: p.id, author_id: users.outsider.id, content: payload }).select('*').single())) as Row;
    const reply = JSON.stringify({ text: 'reply', parent_comment_id: String(c.id), votes: { up: 0, down: 0, by_user: {} } });
    await must(users.member.client.from('post_comments').insert({ post_id: p.id, author_id: users.member.id, content: reply }));
    await must(users.member.client.from('post_comment_votes').insert({ comment_id: c.id, user_id: users.member.id, vote_type: 'up' }));
    expect((await users.member.client.from('post_comment_votes').insert({ comment_id: c.id, user_id: users.member.id, vote_type: 'up' })).error?.code).toBe('23505');
    await must(users.outsider.client.from('post_comments').update({ upvotes: 99, content: payload }).eq('id', c.id));

    const comments = (await must(users.member.client.rpc('get_post_comments_detailed', { p_post_id: p.id }))) as Row[];
    expect(comments.map((x) => [x.content, x.upvotes, x.downvotes, x.my_vote, x.author_username])).toEqual([
      [payload, 1, 0, 'up', 'outsider'],
      [reply, 0, 0, null, 'member'],
    ]);
    expect(await counters(p.id)).toMatchObject({ comment_count: 2 });
    await must(users.member.client.from('post_comments').delete().eq('id', c.id).eq('author_id', users.outsider.id));
    expect(await counters(p.id)).toMatchObject({ comment_count: 2 }); // not the member's comment to delete
  });
});

describe('editing and moderation', () => {
  it('lets authors edit and delete their own, moderators delete in their server, others nothing', async () => {
    const p = (await must(post('member', { server_id: publicServer, title: 'Edit me' }))) as Row;
    await must(users.outsider.client.from('posts').update({ title: 'defaced' }).eq('id', p.id));
    await must(users.outsider.client.from('posts').delete().eq('id', p.id));
    expect(((await must(admin.from('posts').select('title').eq('id', p.id).single())) as Row).title).toBe('Edit me');
    await must(users.member.client.from('posts').update({ title: 'Edited' }).eq('id', p.id));
    expect(((await must(admin.from('posts').select('title').eq('id', p.id).single())) as Row).title).toBe('Edited');
    // the owner moderates their server's posts; a profile post has no moderator
    await must(users.owner.client.from('posts').delete().eq('id', p.id));
    expect(await must(admin.from('posts').select('id').eq('id', p.id))).toEqual([]);
    const own = (await must(post('member', { server_id: null, title: 'Profile' }))) as Row;
    await must(users.owner.client.from('posts').delete().eq('id', own.id));
    expect(await must(admin.from('posts').select('id').eq('id', own.id))).toHaveLength(1);
    await must(users.member.client.from('posts').delete().eq('id', own.id));
    expect(await must(admin.from('posts').select('id').eq('id', own.id))).toEqual([]);
  });
});

describe('feed pages', () => {
  it('pages newest first by keyset (ties broken by id) and bounds the page size', async () => {
    const base = Date.parse('2020-01-01T00:00:00Z');
    // seven posts, two per second: several share a created_at
    const rows = Array.from({ length: 7 }, (_, i) => ({
      server_id: publicServer, author_id: users.owner.id, title: `page ${i}`, created_at: new Date(base + Math.floor(i / 2) * 1000).toISOString(),
    }));
    const inserted = (await must(admin.from('posts').insert(rows).select('id'))) as Row[];
    const order: number[] = [];
    let before: Row | null = null;
    for (let guard = 0; guard < 50; guard += 1) {
      const page = (await must(users.member.client.rpc('get_server_feed_posts', {
        p_server_id: publicServer, p_limit: 3, p_before: before?.created_at ?? null, p_before_id: before?.id ?? null,
      }))) as Row[];
      if (page.length === 0) break;
      order.push(...page.filter((p) => String(p.title).startsWith('page ')).map((p) => Number(p.id)));
      before = page[page.length - 1];
    }
    expect(order).toEqual(inserted.map((r) => Number(r.id)).reverse());
    const huge = (await must(users.member.client.rpc('get_visible_feed_posts', { p_limit: 100000 }))) as Row[];
    expect(huge.length).toBeLessThanOrEqual(200);
  });
});
