// The conversation list, group chats and read marks on the local Backend with the real client library:
// who reads which rows, who may be put into a group chat, history pages of both kinds, unread counts.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { SupabaseClient } from '@supabase/supabase-js';
import { startBackend, type Backend } from './harness';

type Row = Record<string, any>;
let backend: Backend;
let admin: SupabaseClient;
const u: Record<string, { id: string; client: SupabaseClient }> = {};

async function must<T>(query: PromiseLike<{ data: T; error: any }>): Promise<NonNullable<T>> {
  const { data, error } = await query;
  if (error) throw error;
  return data as NonNullable<T>;
}

async function befriend(a: string, b: string, status = 'accepted') {
  await must(admin.from('friendships').insert({ requester_id: u[a].id, recipient_id: u[b].id, status }));
}

// One-to-one rows are MLS rows written by devices; their content does not matter here.
async function direct(from: string, to: string, text: string): Promise<Row> {
  return must(
    admin
      .from('direct_messages')
      .insert({ sender_id: u[from].id, recipient_id: u[to].id, ciphertext: 'x', mls_message_type: 'application', mls_message: { message: text } })
      .select('*')
      .single(),
  );
}

const texts = (rows: Row[]) => rows.map((r) => r.mls_message.plaintext ?? r.mls_message.message);

beforeAll(async () => {
  backend = await startBackend();
  admin = backend.client({ serviceRole: true });
  for (const [name, display] of [['anna', 'Anna'], ['bert', 'Bert'], ['cleo', 'cleo'], ['dave', 'Dave'], ['erin', 'Erin']]) {
    u[name] = await backend.signedInUser(`${name}@example.com`, 'Pass-word-123!', { username: name, display_name: display });
  }
  await befriend('anna', 'bert');
  await befriend('cleo', 'anna');
  await befriend('anna', 'erin', 'pending');
});

afterAll(async () => {
  for (const x of Object.values(u)) x.client.realtime.disconnect();
  await backend?.stop();
});

describe('group chats', () => {
  let chat: Row;

  it('is created only with one to seven distinct accepted friends', async () => {
    const refused: [string, string[], RegExp][] = [
      ['stranger', [u.dave.id], /Only friends/],
      ['pending request', [u.erin.id], /Only friends/],
      ['friend and stranger', [u.bert.id, u.dave.id], /Only friends/],
      ['nobody', [], /one to seven/],
      ['eight', Array.from({ length: 8 }, () => u.bert.id), /one to seven/],
      ['duplicate', [u.bert.id, u.bert.id], /different friend/],
      ['self', [u.anna.id, u.bert.id], /different friend/],
    ];
    for (const [label, ids, message] of refused) {
      const { error } = await u.anna.client.rpc('create_dm_group_chat', { p_member_ids: ids, p_name: null });
      expect(error?.message, label).toMatch(message);
    }
    const { error: long } = await u.anna.client.rpc('create_dm_group_chat', { p_member_ids: [u.bert.id], p_name: 'x'.repeat(81) });
    expect(long?.message).toMatch(/80 characters/);
    expect(await must(admin.from('dm_group_chats').select('id'))).toEqual([]);

    const created = await must(u.anna.client.rpc('create_dm_group_chat', { p_member_ids: [u.cleo.id, u.bert.id], p_name: '  ' }));
    chat = Array.isArray(created) ? created[0] : created;
    // Without a name: the members' display names, creator first.
    expect(chat).toMatchObject({ id: expect.any(Number), name: 'Anna, Bert, cleo', created_at: expect.any(String) });
    const named = await must(u.anna.client.rpc('create_dm_group_chat', { p_member_ids: [u.bert.id], p_name: '  Plans ' }));
    expect((Array.isArray(named) ? named[0] : named).name).toBe('Plans');
  });

  it('takes messages from members only, through the procedure only, and pages them newest first', async () => {
    for (const [who, text] of [['anna', 'one'], ['bert', 'two'], ['cleo', 'three'], ['anna', 'four'], ['bert', ' five ']]) {
      await must(u[who].client.rpc('send_dm_group_message', { p_group_chat_id: chat.id, p_plaintext: text }));
    }
    const { error: stranger } = await u.dave.client.rpc('send_dm_group_message', { p_group_chat_id: chat.id, p_plaintext: 'let me in' });
    expect(stranger?.message).toMatch(/not a member/);
    const { error: empty } = await u.anna.client.rpc('send_dm_group_message', { p_group_chat_id: chat.id, p_plaintext: '   ' });
    expect(empty).not.toBeNull();

    const first = await must(u.cleo.client.rpc('get_dm_group_message_history', { p_group_chat_id: chat.id, p_limit: 3 }));
    expect(texts(first)).toEqual(['five', 'four', 'three']);
    expect(first[0]).toMatchObject({
      sender_id: u.bert.id,
      recipient_id: null,
      group_chat_id: chat.id,
      ciphertext: '[group]',
      mls_message_type: 'group_plaintext',
    });
    const older = await must(
      u.cleo.client.rpc('get_dm_group_message_history', { p_group_chat_id: chat.id, p_limit: 3, p_before: first[2].created_at }),
    );
    expect(texts(older)).toEqual(['two', 'one']);

    // Rows are not written, rewritten or taken over directly; the author may delete their own.
    const { error: insert } = await u.anna.client
      .from('direct_messages')
      .insert({ sender_id: u.anna.id, group_chat_id: chat.id, ciphertext: '[group]', mls_message_type: 'group_plaintext', mls_message: { plaintext: 'sneaky' } });
    expect(insert).not.toBeNull();
    const mine = first.find((r: Row) => r.sender_id === u.bert.id)!;
    await u.bert.client.from('direct_messages').update({ mls_message: { plaintext: 'changed' } }).eq('id', mine.id);
    await u.anna.client.from('direct_messages').delete().eq('id', mine.id);
    expect(texts(await must(admin.from('direct_messages').select('*').eq('id', mine.id)))).toEqual(['five']);
    await must(u.bert.client.from('direct_messages').delete().eq('id', mine.id));
    expect(await must(admin.from('direct_messages').select('id').eq('id', mine.id))).toEqual([]);
  });

  it('is read by members only', async () => {
    expect(await must(u.dave.client.from('dm_group_chats').select('*'))).toEqual([]);
    expect(await must(u.dave.client.from('dm_group_chat_members').select('*'))).toEqual([]);
    expect(await must(u.dave.client.from('direct_messages').select('*').eq('group_chat_id', chat.id))).toEqual([]);
    expect(await must(u.dave.client.rpc('get_my_dm_group_chats'))).toEqual([]);
    const { error } = await u.dave.client.rpc('get_dm_group_message_history', { p_group_chat_id: chat.id });
    expect(error?.message).toMatch(/not a member/);
    const { error: mark } = await u.dave.client.from('dm_group_read_state').insert({ user_id: u.dave.id, group_chat_id: chat.id });
    expect(mark).not.toBeNull();

    expect(await must(u.bert.client.from('direct_messages').select('id').eq('group_chat_id', chat.id))).toHaveLength(4);
    expect((await must(u.cleo.client.from('dm_group_chat_members').select('user_id').eq('group_chat_id', chat.id))).length).toBe(3);
  });

  it('counts unread messages of others after the read mark', async () => {
    const listed = (await must(u.cleo.client.rpc('get_my_dm_group_chats'))) as Row[];
    expect(listed).toEqual([
      expect.objectContaining({ group_chat_id: chat.id, name: 'Anna, Bert, cleo', member_count: 3, unread_count: 3, latest_message_at: expect.any(String) }),
    ]);
    await must(u.cleo.client.from('dm_group_read_state').upsert({ user_id: u.cleo.id, group_chat_id: chat.id, last_read_at: new Date().toISOString() }, { onConflict: 'user_id,group_chat_id' }));
    await must(u.anna.client.rpc('send_dm_group_message', { p_group_chat_id: chat.id, p_plaintext: 'six' }));
    expect(((await must(u.cleo.client.rpc('get_my_dm_group_chats'))) as Row[])[0].unread_count).toBe(1);
  });

  it('hides the messages of a blocked member from the blocker only', async () => {
    // Bert blocks cleo; the block replaces any friendship between them.
    await befriend('bert', 'cleo', 'blocked');
    await must(u.cleo.client.rpc('send_dm_group_message', { p_group_chat_id: chat.id, p_plaintext: 'from cleo' }));
    const forBert = await must(u.bert.client.rpc('get_dm_group_message_history', { p_group_chat_id: chat.id }));
    expect(texts(forBert)).not.toContain('from cleo');
    expect(texts(await must(u.bert.client.from('direct_messages').select('*').eq('group_chat_id', chat.id)))).not.toContain('from cleo');
    expect(texts(await must(u.anna.client.rpc('get_dm_group_message_history', { p_group_chat_id: chat.id })))[0]).toBe('from cleo');
    // And a blocked user is no friend: anna cannot be put with someone she blocked, nor they with her.
    await must(admin.from('friendships').delete().eq('requester_id', u.cleo.id).eq('recipient_id', u.anna.id));
    await befriend('anna', 'cleo', 'blocked');
    const { error } = await u.anna.client.rpc('create_dm_group_chat', { p_member_ids: [u.cleo.id], p_name: null });
    expect(error?.message).toMatch(/Only friends/);
  });
});

describe('one-to-one conversations', () => {
  it('lists partners with messages, their unread counts and friendship, and no e-mail address', async () => {
    await direct('bert', 'anna', 'b1');
    await direct('anna', 'bert', 'a1');
    await direct('bert', 'anna', 'b2');
    await direct('dave', 'anna', 'd1');
    await must(admin.from('users').update({ presence: 'invisible', status_message: 'away' }).eq('auth_id', u.dave.id));
    await must(admin.from('users').update({ presence: 'online' }).eq('auth_id', u.bert.id));

    const rows = (await must(u.anna.client.rpc('get_my_dm_conversations'))) as Row[];
    expect(rows.map((r) => [r.username, r.is_friend, r.unread_count, r.email, r.presence])).toEqual([
      ['dave', false, 1, null, null],
      ['bert', true, 2, null, 'online'],
    ]);
    expect(rows[0]).toMatchObject({ status_message: 'away', last_seen: null, latest_message_at: expect.any(String) });
    // A friend without messages is not a row here: the friends list supplies those.
    expect(rows.map((r) => r.username)).not.toContain('cleo');

    const counts = (await must(u.anna.client.rpc('get_dm_unread_counts'))) as Row[];
    expect(Object.fromEntries(counts.map((r) => [r.other_user_id, r.unread_count]))).toEqual({ [u.bert.id]: 2, [u.dave.id]: 1 });
  });

  it('keeps read marks per user, never in the future and never moving back', async () => {
    const mark = (at: string) =>
      must(u.anna.client.from('dm_read_state').upsert({ user_id: u.anna.id, other_user_id: u.bert.id, last_read_at: at }, { onConflict: 'user_id,other_user_id' }).select('*').single());
    const future = new Date(Date.now() + 86_400_000).toISOString();
    const written = (await mark(future)) as Row;
    expect(Date.parse(written.last_read_at)).toBeLessThanOrEqual(Date.now() + 5_000);
    const back = (await mark('2001-01-01T00:00:00Z')) as Row;
    expect(back.last_read_at).toBe(written.last_read_at);

    const counts = (await must(u.anna.client.rpc('get_dm_unread_counts'))) as Row[];
    expect(counts.map((r) => r.other_user_id)).toEqual([u.dave.id]);
    await direct('bert', 'anna', 'b3');
    expect(((await must(u.anna.client.rpc('get_my_dm_conversations'))) as Row[]).find((r) => r.username === 'bert')!.unread_count).toBe(1);

    // Nobody reads or writes another user's marks.
    expect(await must(u.bert.client.from('dm_read_state').select('*'))).toEqual([]);
    const { error } = await u.bert.client.from('dm_read_state').insert({ user_id: u.anna.id, other_user_id: u.bert.id });
    expect(error).not.toBeNull();
  });

  it('shows a pair its own rows only, and pages them newest first', async () => {
    expect(await must(u.cleo.client.from('direct_messages').select('id').not('recipient_id', 'is', null))).toEqual([]);
    expect(await must(u.cleo.client.rpc('get_dm_message_history', { p_other_user_id: u.bert.id }))).toEqual([]);
    expect(await must(u.cleo.client.rpc('get_my_dm_conversations'))).toEqual([]);
    const page = await must(u.anna.client.rpc('get_dm_message_history', { p_other_user_id: u.bert.id, p_limit: 2 }));
    expect(texts(page)).toEqual(['b3', 'b2']);
    const older = await must(u.anna.client.rpc('get_dm_message_history', { p_other_user_id: u.bert.id, p_limit: 2, p_before: page[1].created_at }));
    expect(texts(older)).toEqual(['a1', 'b1']);
  });
});
