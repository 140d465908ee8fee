// Profiles on the local Backend with the real client library: own-row rules of users, per-server nicknames,
// follows, reports nobody reads back, and account deletion (status, ownership transfer, what is removed,
// sessions that stop working).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { join } from 'node:path';
import type { SupabaseClient } from '@supabase/supabase-js';
import { repoRoot, startBackend, type Backend } from './harness';

type Row = Record<string, any>;
const PASSWORD = 'Pass-word-123!';

let backend: Backend;
let admin: SupabaseClient;
const users: Record<string, { id: string; client: SupabaseClient }> = {};

async function must<T>(query: PromiseLike<{ data: T; error: any }>): Promise<NonNullable<T>> {
  const { data, error } = await query;
  if (error) throw new Error(error.message);
  return data as NonNullable<T>;
}

async function newUser(name: string) {
  const { id, client } = await backend.signedInUser(`${name}@example.com`, PASSWORD, { username: name, display_name: name });
  users[name] = { id, client };
  return users[name];
}

async function newServer(owner: string, name: string): Promise<number> {
  const row = (await must(users[owner].client.from('servers').insert({ display_name: name }).select('id').single())) as Row;
  return row.id;
}

const join_ = (user: string, serverId: number) => must(users[user].client.from('server_members').insert({ server_id: serverId, user_id: users[user].id, role: 'member' }));

beforeAll(async () => {
  backend = await startBackend({ extraArgs: ['--migrations', join(repoRoot, 'backend/migrations')] });
  admin = backend.client({ serviceRole: true });
  for (const name of ['anna', 'bert', 'cleo']) await newUser(name);
});

afterAll(async () => {
  await backend?.stop();
});

describe('users row', () => {
  it('each user changes only the editable columns of their own row', async () => {
    const { anna, bert } = users;
    // Another user's row: nothing matches.
    await must(anna.client.from('users').update({ display_name: 'Hacked' }).eq('auth_id', bert.id));
    expect(((await must(admin.from('users').select('display_name').eq('auth_id', bert.id).single())) as Row).display_name).toBe('bert');
    // Backend-kept columns of the own row are refused.
    for (const patch of [{ token_balance: 100000 }, { tier: 'platinum' }, { key_credit_balance: 5 }, { email: 'x@example.com' }, { auth_id: bert.id }]) {
      const { error } = await anna.client.from('users').update(patch).eq('auth_id', anna.id);
      expect(error, JSON.stringify(patch)).not.toBeNull();
    }
    const own = (await must(anna.client.from('users').select('token_balance, tier, email').eq('auth_id', anna.id).single())) as Row;
    expect(own).toMatchObject({ token_balance: 0, tier: 'bronze', email: 'anna@example.com' });
    // Nobody writes another user's presence.
    await must(anna.client.from('users').update({ presence: 'dnd' }).eq('auth_id', bert.id));
    expect(((await must(admin.from('users').select('presence').eq('auth_id', bert.id).single())) as Row).presence).not.toBe('dnd');
  });

  it('keeps the username cooldown and its time on the server', async () => {
    const { cleo } = users;
    const forged = '2000-01-01T00:00:00Z';
    await must(cleo.client.from('users').update({ username: 'Cleo_X', username_updated_at: forged }).eq('auth_id', cleo.id));
    const row = (await must(cleo.client.from('users').select('username, username_updated_at').eq('auth_id', cleo.id).single())) as Row;
    expect(row.username).toBe('Cleo_X');
    expect(Date.now() - Date.parse(row.username_updated_at)).toBeLessThan(60_000);
    const again = await cleo.client.from('users').update({ username: 'cleo_y' }).eq('auth_id', cleo.id);
    expect(again.error?.message).toBe('You can change your username in 30 days.');
    // Clearing the change time does not reopen it.
    await must(cleo.client.from('users').update({ username_updated_at: null }).eq('auth_id', cleo.id));
    expect((await cleo.client.from('users').update({ username: 'cleo_z' }).eq('auth_id', cleo.id)).error).not.toBeNull();
  });

  it('takes only own images of the avatars bucket as avatar and banner', async () => {
    const { anna, bert } = users;
    const base = `${backend.url}/storage/v1/object/public/avatars/`;
    const cases: Array<[Row, boolean]> = [
      [{ avatar_url: `${base}${anna.id}-1700000000000.png` }, true],
      [{ banner_url: `${base}banners/${anna.id}-1700000000000.webp` }, true],
      [{ avatar_url: null, banner_url: null }, true],
      [{ avatar_url: 'https://tracker.example/pixel.png' }, false],
      [{ avatar_url: `${base}${bert.id}-1700000000000.png` }, false],
      [{ banner_url: `${base}${anna.id}-1700000000000.png` }, false],
      [{ avatar_url: `${base}${anna.id}-1.png?x=<script>` }, false],
    ];
    for (const [patch, ok] of cases) {
      const { error } = await anna.client.from('users').update(patch).eq('auth_id', anna.id);
      expect(error === null, JSON.stringify(patch)).toBe(ok);
    }
  });
});

describe('server nicknames, follows and reports', () => {
  let serverId: number;
  let otherServer: number;

  beforeAll(async () => {
    serverId = await newServer('anna', 'Nick Place');
    otherServer = await newServer('cleo', 'Elsewhere');
    await join_('bert', serverId);
  });

  it('sets only own nicknames, only in own servers; members read them; leaving drops them', async () => {
    const { anna, bert, cleo } = users;
    await must(bert.client.from('server_nicknames').upsert({ server_id: serverId, user_id: bert.id, nickname: '  Bertie ', enabled: true }, { onConflict: 'server_id,user_id' }));
    const seen = (await must(anna.client.from('server_nicknames').select('user_id, nickname, enabled').eq('server_id', serverId))) as Row[];
    expect(seen).toEqual([{ user_id: bert.id, nickname: 'Bertie', enabled: true }]);
    // Not a member: reads nothing, writes nothing.
    expect(await must(cleo.client.from('server_nicknames').select('*').eq('server_id', serverId))).toEqual([]);
    expect((await cleo.client.from('server_nicknames').insert({ server_id: serverId, user_id: cleo.id, nickname: 'Intruder' })).error).not.toBeNull();
    expect((await bert.client.from('server_nicknames').insert({ server_id: otherServer, user_id: bert.id, nickname: 'Away' })).error).not.toBeNull();
    // On somebody else's behalf: refused; their row stays untouched.
    expect((await anna.client.from('server_nicknames').insert({ server_id: serverId, user_id: bert.id, nickname: 'Renamed' })).error).not.toBeNull();
    await must(anna.client.from('server_nicknames').update({ nickname: 'Renamed' }).eq('user_id', bert.id));
    await must(anna.client.from('server_nicknames').delete().eq('user_id', bert.id));
    expect(((await must(admin.from('server_nicknames').select('nickname').eq('user_id', bert.id).single())) as Row).nickname).toBe('Bertie');
    // Markup-free length bound.
    expect((await bert.client.from('server_nicknames').update({ nickname: 'x'.repeat(33) }).eq('server_id', serverId).eq('user_id', bert.id)).error).not.toBeNull();
    // Leaving the server drops the nickname there.
    await must(bert.client.rpc('leave_server', { p_server_id: serverId }));
    expect(await must(admin.from('server_nicknames').select('*').eq('user_id', bert.id))).toEqual([]);
    await join_('bert', serverId);
  });

  it('follows as oneself only, once per pair, readable by the two users', async () => {
    const { anna, bert, cleo } = users;
    for (let i = 0; i < 2; i++)
      await must(anna.client.from('profile_follows').upsert({ follower_id: anna.id, followed_id: bert.id }, { onConflict: 'follower_id,followed_id', ignoreDuplicates: true }));
    expect((await cleo.client.from('profile_follows').insert({ follower_id: bert.id, followed_id: cleo.id })).error).not.toBeNull();
    expect((await anna.client.from('profile_follows').insert({ follower_id: anna.id, followed_id: anna.id })).error).not.toBeNull();
    expect(await must(bert.client.from('profile_follows').select('follower_id, followed_id'))).toEqual([{ follower_id: anna.id, followed_id: bert.id }]);
    expect(await must(cleo.client.from('profile_follows').select('*'))).toEqual([]);
  });

  it('stores reports written by their reporter and lets no user read them', async () => {
    const { anna, bert } = users;
    const report = { reporter_id: anna.id, reported_user_id: bert.id, message_id: null, server_id: serverId, reason: '  spam links ' };
    await must(anna.client.from('reports').insert(report));
    // As somebody else, about oneself, without a reason, or with nothing reported: refused.
    for (const bad of [
      { ...report, reporter_id: bert.id },
      { ...report, reported_user_id: anna.id },
      { ...report, reason: '   ' },
      { reporter_id: anna.id, reason: 'nothing named' },
    ]) expect((await anna.client.from('reports').insert(bad)).error, JSON.stringify(bad)).not.toBeNull();
    for (const who of [anna, bert]) {
      const { data } = await who.client.from('reports').select('*');
      expect(data ?? []).toEqual([]);
    }
    const stored = (await must(admin.from('reports').select('reporter_id, reported_user_id, server_id, message_id, reason'))) as Row[];
    expect(stored).toEqual([{ reporter_id: anna.id, reported_user_id: bert.id, server_id: serverId, message_id: null, reason: 'spam links' }]);
  });
});

describe('account deletion', () => {
  it('reports blocking and transferable servers and refuses while a server has no other owner', async () => {
    const dora = await newUser('dora');
    const alone = await newServer('dora', 'Dora Alone');
    const shared = await newServer('dora', 'Dora Shared');
    await join_('anna', shared);
    await must(admin.from('server_members').update({ role: 'owner' }).eq('server_id', shared).eq('user_id', users.anna.id));
    expect(await must(dora.client.rpc('get_my_account_deletion_status'))).toEqual({
      blocking_servers: [{ server_id: alone, name: 'Dora Alone' }],
      transferable_servers: [{ server_id: shared, name: 'Dora Shared' }],
    });
    const refused = await dora.client.rpc('delete_my_account');
    expect(refused.error?.message).toContain('Dora Alone');
    expect(await must(admin.from('users').select('auth_id').eq('auth_id', dora.id))).toHaveLength(1);
    // Signed out: no status, no deletion.
    const anon = backend.client();
    expect((await anon.rpc('get_my_account_deletion_status')).data ?? null).toBeNull();
    expect((await anon.rpc('delete_my_account')).error).not.toBeNull();
  });

  it('removes sign-in, the account and its objects, passes co-owned servers on, and keeps the others consistent', async () => {
    const { anna, bert } = users;
    const eve = await newUser('eve');
    const login = backend.client();
    const signedIn = await login.auth.signInWithPassword({ email: 'eve@example.com', password: PASSWORD });
    if (signedIn.error || !signedIn.data.session) throw new Error('no session');
    const session = signedIn.data.session;

    // A co-owned server, a channel with messages both ways, a reaction of Bert's on Eve's message.
    const serverId = await newServer('eve', 'Eve Co-op');
    await join_('anna', serverId);
    await join_('bert', serverId);
    await must(admin.from('server_members').update({ role: 'owner' }).eq('server_id', serverId).eq('user_id', anna.id));
    const channel = (await must(eve.client.from('channels').insert({ server_id: serverId, name: 'general' }).select('id').single())) as Row;
    const send = (who: { client: SupabaseClient; id: string }, extra: Row = {}) =>
      must(who.client.from('messages').insert({ channel_id: channel.id, sender_id: who.id, ciphertext: 'x', ...extra }).select('id').single()) as Promise<Row>;
    const evesMessage = await send(eve);
    const bertsMessage = await send(bert);
    await send(bert, { mls_message_type: 'sidechain_event', msg_packet: { sidechain_event: { root_message_id: String(evesMessage.id) } } });
    await send(eve, { mls_message_type: 'sidechain_event', msg_packet: { sidechain_event: { root_message_id: String(bertsMessage.id) } } });
    await must(eve.client.from('server_nicknames').insert({ server_id: serverId, user_id: eve.id, nickname: 'Evie' }));
    await must(eve.client.from('friendships').insert({ requester_id: eve.id, recipient_id: bert.id, status: 'pending' }));
    await must(eve.client.from('profile_follows').insert({ follower_id: eve.id, followed_id: anna.id }));
    await must(anna.client.from('profile_follows').insert({ follower_id: anna.id, followed_id: eve.id }));
    await must(eve.client.from('reports').insert({ reporter_id: eve.id, reported_user_id: bert.id, reason: 'rude' }));
    await must(eve.client.from('user_devices').insert({ user_id: eve.id, device_id: 'eve-laptop' }));
    const avatarPath = `${eve.id}-1700000000000.png`;
    await must(eve.client.storage.from('avatars').upload(avatarPath, Buffer.from('png'), { contentType: 'image/png' }));
    const avatarUrl = eve.client.storage.from('avatars').getPublicUrl(avatarPath).data.publicUrl;
    await must(eve.client.from('users').update({ avatar_url: avatarUrl }).eq('auth_id', eve.id));
    expect((await fetch(avatarUrl)).status).toBe(200);

    // Tables of other features, when this Backend has them: a profile post and a one-to-one exchange.
    const hasPosts = !(await admin.from('posts').select('id').limit(1)).error;
    const hasDirect = !(await admin.from('direct_messages').select('id').limit(1)).error;
    if (hasPosts) await must(admin.from('posts').insert({ author_id: eve.id, title: 'mine', content: 'x' }));
    if (hasDirect) {
      await must(admin.from('direct_messages').insert({ sender_id: eve.id, recipient_id: bert.id, ciphertext: 'x' }));
      await must(admin.from('direct_messages').insert({ sender_id: bert.id, recipient_id: eve.id, ciphertext: 'y' }));
    }

    await must(eve.client.rpc('delete_my_account'));
    if (hasPosts) expect(await must(admin.from('posts').select('id').eq('author_id', eve.id))).toEqual([]);
    if (hasDirect) expect(await must(admin.from('direct_messages').select('id').or(`sender_id.eq.${eve.id},recipient_id.eq.${eve.id}`))).toEqual([]);

    // Sign-in and every session of the account are gone.
    expect((await backend.client().auth.signInWithPassword({ email: 'eve@example.com', password: PASSWORD })).error).not.toBeNull();
    expect((await backend.client().auth.refreshSession({ refresh_token: session.refresh_token })).error).not.toBeNull();
    expect((await backend.client().auth.getUser(session.access_token)).error).not.toBeNull();
    // Her still-unexpired access token no longer reads or writes anything.
    expect((await eve.client.from('user_profiles').select('auth_id').limit(1)).error).not.toBeNull();
    expect((await eve.client.storage.from('avatars').upload(`${eve.id}-1.png`, Buffer.from('x'), { contentType: 'image/png' })).error).not.toBeNull();
    // Nothing of hers stays readable.
    expect((await fetch(avatarUrl)).status).toBeGreaterThanOrEqual(400);
    expect(await must(anna.client.from('user_profiles').select('auth_id').eq('auth_id', eve.id))).toEqual([]);
    for (const [table, column] of [
      ['users', 'auth_id'], ['public_profiles', 'auth_id'], ['server_members', 'user_id'], ['server_nicknames', 'user_id'],
      ['friendships', 'requester_id'], ['profile_follows', 'follower_id'], ['profile_follows', 'followed_id'], ['reports', 'reporter_id'],
      ['user_devices', 'user_id'], ['messages', 'sender_id'],
    ] as const) expect(await must(admin.from(table).select('*').eq(column, eve.id)), `${table}.${column}`).toEqual([]);
    // The server passed to its other owner; Bert's message stays, without the event attached to Eve's message.
    expect(((await must(admin.from('servers').select('owner_id').eq('id', serverId).single())) as Row).owner_id).toBe(anna.id);
    const left = (await must(bert.client.from('messages').select('id, sender_id').eq('channel_id', channel.id))) as Row[];
    expect(left).toEqual([{ id: bertsMessage.id, sender_id: bert.id }]);
    // Her e-mail address can be used again.
    expect(await must(backend.client().rpc('signup_email_in_use', { p_email: 'eve@example.com' }))).toBe(false);
  });
});
