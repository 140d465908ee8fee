// Channel messaging on the local Backend: history pages, read marks and unread counts, who may delete.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { SupabaseClient } from '@supabase/supabase-js';
import { startBackend, type Backend } from './harness';

type Row = Record<string, any>;

let backend: Backend;
let admin: SupabaseClient;
const password = 'Pass-word-123!';
const users: Record<string, { id: string; client: SupabaseClient }> = {};
let serverId: number;
let channelId: number;

async function must<T>(query: PromiseLike<{ data: T; error: any }>): Promise<NonNullable<T>> {
  const { data, error } = await query;
  if (error) throw error;
  return data as NonNullable<T>;
}

async function signIn(name: string) {
  const { id, client } = await backend.signedInUser(`${name}@example.com`, password, { username: name, display_name: name });
  users[name] = { id, client };
}

async function post(name: string, channel: number, text: string): Promise<Row> {
  return must(
    users[name].client
      .from('messages')
      .insert({ channel_id: channel, sender_id: users[name].id, ciphertext: text, mls_message_type: 'application' })
      .select('*')
      .single(),
  ) as Promise<Row>;
}

async function postEvent(name: string, channel: number, rootId: number): Promise<Row> {
  return must(
    users[name].client
      .from('messages')
      .insert({
        channel_id: channel,
        sender_id: users[name].id,
        ciphertext: 'event',
        mls_message_type: 'sidechain_event',
        msg_packet: { unencrypted: { packet_type: 'sidechain_event' }, sidechain_event: { root_message_id: String(rootId) } },
      })
      .select('*')
      .single(),
  ) as Promise<Row>;
}

beforeAll(async () => {
  backend = await startBackend();
  admin = backend.client({ serviceRole: true });
  for (const name of ['owner', 'mod', 'member', 'outsider']) await signIn(name);
  const server = await must(users.owner.client.from('servers').insert({ display_name: 'Guild', visibility: 'private' }).select('id').single());
  serverId = (server as Row).id;
  await must(admin.from('server_members').insert([
    { server_id: serverId, user_id: users.mod.id, role: 'mod' },
    { server_id: serverId, user_id: users.member.id, role: 'member' },
  ]));
  const channel = await must(admin.from('channels').insert({ server_id: serverId, name: 'general', type: 'text' }).select('id').single());
  channelId = (channel as Row).id;
});

afterAll(async () => {
  await backend?.stop();
});

describe('get_channel_message_history', () => {
  let roots: Row[] = [];

  it('pages hold the newest roots plus their events; events never count against the limit', async () => {
    const channel = (await must(admin.from('channels').insert({ server_id: serverId, name: 'history', type: 'text' }).select('id').single())) as Row;
    for (let i = 0; i < 6; i++) roots.push(await post(i % 2 ? 'member' : 'owner', channel.id, `m${i}`));
    const evNew = await postEvent('member', channel.id, roots[5].id);
    const evOld = await postEvent('member', channel.id, roots[1].id);
    const page = (await must(users.member.client.rpc('get_channel_message_history', { p_channel_id: channel.id, p_limit: 3 }))) as Row[];
    expect(page.map((r) => r.id)).toEqual([evNew.id, roots[5].id, roots[4].id, roots[3].id]);
    const older = (await must(
      users.member.client.rpc('get_channel_message_history', { p_channel_id: channel.id, p_limit: 3, p_before: roots[3].created_at }),
    )) as Row[];
    expect(older.map((r) => r.id)).toEqual([evOld.id, roots[2].id, roots[1].id, roots[0].id]);
    roots = [];
  });

  it('refuses callers without access to the channel', async () => {
    const { error } = await users.outsider.client.rpc('get_channel_message_history', { p_channel_id: channelId, p_limit: 50 });
    expect(error?.message).toMatch(/not accessible/);
  });
});

describe('read marks and unread counts', () => {
  const counts = async (name: string) => {
    const rows = (await must(users[name].client.rpc('get_my_channel_unread_context'))) as Row[];
    return Object.fromEntries(rows.map((r) => [String(r.channel_id), r.unread_count]));
  };

  it('counts others\' rows after the read mark; the upsert on (user_id, channel_id) moves it', async () => {
    const channel = (await must(admin.from('channels').insert({ server_id: serverId, name: 'unread', type: 'text' }).select('id').single())) as Row;
    const first = await post('owner', channel.id, 'one');
    await post('owner', channel.id, 'two');
    await post('member', channel.id, 'mine');
    await postEvent('owner', channel.id, first.id);
    expect((await counts('member'))[String(channel.id)]).toBe(3);
    for (let i = 0; i < 2; i++) {
      await must(
        users.member.client
          .from('channel_read_state')
          .upsert({ user_id: users.member.id, channel_id: String(channel.id), last_read_at: new Date().toISOString() }, { onConflict: 'user_id,channel_id' }),
      );
    }
    expect((await counts('member'))[String(channel.id)]).toBe(0);
    await post('owner', channel.id, 'three');
    expect((await counts('member'))[String(channel.id)]).toBe(1);
    expect(await must(users.member.client.from('channel_read_state').select('channel_id').eq('channel_id', channel.id))).toHaveLength(1);
    expect(await counts('outsider')).toEqual({});
  });

  it('read marks are private and only for readable channels', async () => {
    expect(await must(users.owner.client.from('channel_read_state').select('*').eq('user_id', users.member.id))).toEqual([]);
    const { error } = await users.outsider.client
      .from('channel_read_state')
      .upsert({ user_id: users.outsider.id, channel_id: String(channelId), last_read_at: new Date().toISOString() }, { onConflict: 'user_id,channel_id' });
    expect(error).toBeTruthy();
  });
});

describe('deleting messages', () => {
  it.each([
    ['a member cannot delete another\'s message', 'member', 'owner', false],
    ['a member deletes their own', 'member', 'member', true],
    ['a mod deletes another\'s message without a sender filter', 'mod', 'member', true],
    ['the owner deletes another\'s message', 'owner', 'mod', true],
  ])('%s', async (_name, actor, author, deleted) => {
    const row = await post(author, channelId, 'to delete');
    const { error } = await users[actor].client.from('messages').delete().eq('id', row.id);
    expect(error).toBeNull();
    const left = await must(admin.from('messages').select('id').eq('id', row.id));
    expect(left.length === 0).toBe(deleted);
  });
});
