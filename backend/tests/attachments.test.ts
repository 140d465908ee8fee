import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { randomUUID } from 'node:crypto';
import type { SupabaseClient } from '@supabase/supabase-js';
import { startBackend, type Backend } from './harness';

type Row = Record<string, any>;
const BUCKET = 'message-attachments';
const password = 'Pass-word-123!';

let backend: Backend;
let admin: SupabaseClient;
let alice: { id: string; c: SupabaseClient };
let bob: { id: string; c: SupabaseClient };
let carol: { id: string; c: SupabaseClient };
let serverId: number;
let channelId: number;

async function must<T>(query: PromiseLike<{ data: T; error: any }>): Promise<NonNullable<T>> {
  const { data, error } = await query;
  if (error) throw error;
  return data as NonNullable<T>;
}

async function user(email: string, username: string) {
  const { id, client } = await backend.signedInUser(email, password, { username });
  return { id, c: client };
}

type Where = { channel: true } | { dm: string };

function reserve(who: { id: string; c: SupabaseClient }, where: Where, extra: Row = {}) {
  const id = randomUUID();
  const args = {
    p_attachment_id: id,
    p_context: 'channel' in where ? 'channel' : 'dm',
    p_server_id: 'channel' in where ? serverId : null,
    p_channel_id: 'channel' in where ? channelId : null,
    p_recipient_id: 'dm' in where ? where.dm : null,
    p_storage_path: `${who.id}/${id}`,
    p_file_name: 'photo.png',
    p_mime_type: 'image/png',
    p_size_bytes: 10,
    ...extra,
  };
  return { id, path: args.p_storage_path, result: who.c.rpc('reserve_message_attachment_upload', args) };
}

async function reserved(who: { id: string; c: SupabaseClient }, where: Where) {
  const r = reserve(who, where);
  expect((await r.result).error).toBeNull();
  return r;
}

const upload = (c: SupabaseClient, path: string, bytes = Buffer.from('ciphertext bytes'), upsert = false) =>
  c.storage.from(BUCKET).upload(path, bytes, { contentType: 'application/octet-stream', upsert });
const download = (c: SupabaseClient, path: string) => c.storage.from(BUCKET).download(path);
const objectCount = async (path: string) => ((await download(admin, path)).data ? 1 : 0);

beforeAll(async () => {
  backend = await startBackend();
  admin = backend.client({ serviceRole: true });
  alice = await user('alice@example.com', 'alice');
  bob = await user('bob@example.com', 'bob');
  carol = await user('carol@example.com', 'carol');
  serverId = (await must(alice.c.from('servers').insert({ display_name: 'Guild', visibility: 'private' }).select('id').single()) as Row).id;
  await must(admin.from('server_members').insert({ server_id: serverId, user_id: bob.id, role: 'member' }));
  channelId = (await must(admin.from('channels').insert({ server_id: serverId, name: 'files', type: 'text' }).select('id').single()) as Row).id;
});
afterAll(async () => {
  await backend?.stop();
});

describe('attachment reservations and objects', () => {
  it('a channel object is written only after a reservation and read only by channel members', async () => {
    const stray = `${alice.id}/${randomUUID()}`;
    expect((await upload(alice.c, stray)).error).not.toBeNull();

    const r = await reserved(alice, { channel: true });
    expect((await upload(alice.c, r.path)).error).toBeNull();
    // Never overwritten, not even by the uploader.
    expect((await upload(alice.c, r.path, Buffer.from('other'), true)).error).not.toBeNull();

    const got = await download(bob.c, r.path);
    expect(Buffer.from(await got.data!.arrayBuffer()).toString()).toBe('ciphertext bytes');
    expect((await download(carol.c, r.path)).data).toBeNull();
    expect(await must(carol.c.from('message_attachments').select('id'))).toEqual([]);
    expect((await carol.c.storage.from(BUCKET).remove([r.path])).data ?? []).toEqual([]);
    expect(await objectCount(r.path)).toBe(1);
  });

  it('nobody reserves into a conversation they are not in, nor under another user\'s folder', async () => {
    const cases: Array<[string, ReturnType<typeof reserve>]> = [
      ['non-member in a channel', reserve(carol, { channel: true })],
      ['channel under another server', reserve(alice, { channel: true }, { p_server_id: serverId + 999 })],
      ['someone else\'s folder', (() => { const id = randomUUID(); return { id, path: '', result: bob.c.rpc('reserve_message_attachment_upload', {
        p_attachment_id: id, p_context: 'dm', p_server_id: null, p_channel_id: null, p_recipient_id: carol.id,
        p_storage_path: `${alice.id}/${id}`, p_file_name: 'x', p_mime_type: 'x', p_size_bytes: 1 }) }; })()],
      ['dm to oneself', reserve(alice, { dm: alice.id })],
      ['dm to nobody', reserve(alice, { dm: randomUUID() })],
      ['bad id', reserve(alice, { dm: bob.id }, { p_attachment_id: '../x', p_storage_path: `${alice.id}/../x` })],
      ['negative size', reserve(alice, { dm: bob.id }, { p_size_bytes: -1 })],
    ];
    for (const [name, r] of cases) expect((await r.result).error, name).not.toBeNull();
  });

  it('limits: exactly the account limit in a DM passes, one byte more is refused; a paid server type raises it in its channels', async () => {
    const at = reserve(alice, { dm: bob.id }, { p_size_bytes: 26_214_400 });
    expect((await at.result).error).toBeNull();
    expect((await reserve(alice, { dm: bob.id }, { p_size_bytes: 26_214_401 }).result).error).not.toBeNull();
    expect((await reserve(alice, { channel: true }, { p_size_bytes: 26_214_401 }).result).error).not.toBeNull();
    await must(admin.from('servers').update({ server_type: 'emerald' }).eq('id', serverId));
    const big = reserve(alice, { channel: true }, { p_size_bytes: 104_857_600 });
    expect((await big.result).error).toBeNull();
    await must(admin.from('servers').update({ server_type: 'stone' }).eq('id', serverId));
    // A key tier raises the limit only until it lapses, even before its clean-up runs.
    await must(admin.from('users').update({ tier: 'gold', tier_expires_at: new Date(Date.now() - 60_000).toISOString() }).eq('auth_id', alice.id));
    expect((await reserve(alice, { dm: bob.id }, { p_size_bytes: 26_214_401 }).result).error).not.toBeNull();
    await must(admin.from('users').update({ tier_expires_at: new Date(Date.now() + 86_400_000).toISOString() }).eq('auth_id', alice.id));
    const keyed = reserve(alice, { dm: bob.id }, { p_size_bytes: 26_214_401 });
    expect((await keyed.result).error).toBeNull();
    await must(admin.from('users').update({ tier: 'bronze', tier_expires_at: null }).eq('auth_id', alice.id));
    await must(alice.c.rpc('release_message_attachments', { p_attachment_ids: [at.id, big.id, keyed.id] }));
  });

  it('a DM object is read by the partner only; finalising links it; deleting the message removes it', async () => {
    const r = await reserved(alice, { dm: bob.id });
    expect((await upload(alice.c, r.path)).error).toBeNull();
    expect((await download(bob.c, r.path)).data).not.toBeNull();
    expect((await download(carol.c, r.path)).data).toBeNull();

    const dm = (await must(admin.from('direct_messages').insert({ sender_id: alice.id, recipient_id: bob.id, ciphertext: 'x' }).select('id').single()) as Row).id;
    // Only the sender's own message in the reserved conversation.
    const other = (await must(admin.from('direct_messages').insert({ sender_id: alice.id, recipient_id: carol.id, ciphertext: 'x' }).select('id').single()) as Row).id;
    expect((await alice.c.rpc('finalize_message_attachments', { p_attachment_ids: [r.id], p_context: 'dm', p_message_id: other })).error).not.toBeNull();
    expect((await bob.c.rpc('finalize_message_attachments', { p_attachment_ids: [r.id], p_context: 'dm', p_message_id: dm })).error).not.toBeNull();
    await must(alice.c.rpc('finalize_message_attachments', { p_attachment_ids: [r.id], p_context: 'dm', p_message_id: dm }));
    const rows = await must(alice.c.from('message_attachments').select('storage_path, status').eq('direct_message_id', dm));
    expect(rows).toEqual([{ storage_path: r.path, status: 'finalised' }]);

    await must(alice.c.from('direct_messages').delete().eq('id', dm));
    expect(await objectCount(r.path)).toBe(0);
    expect((await must(admin.from('message_attachments').select('status').eq('id', r.id).single()) as Row).status).toBe('deleted');
  });

  it('a moderator removes the files of a member\'s channel message', async () => {
    const r = await reserved(bob, { channel: true });
    expect((await upload(bob.c, r.path)).error).toBeNull();
    const msg = (await must(bob.c.from('messages').insert({ channel_id: channelId, ciphertext: 'x' }).select('id').single()) as Row).id;
    await must(bob.c.rpc('finalize_message_attachments', { p_attachment_ids: [r.id], p_context: 'channel', p_message_id: msg }));

    const listed = await must(alice.c.from('message_attachments').select('storage_path').eq('channel_message_id', msg).neq('status', 'deleted'));
    expect(listed).toEqual([{ storage_path: r.path }]);
    const removed = await alice.c.storage.from(BUCKET).remove(listed.map((x: Row) => x.storage_path));
    expect(removed.error).toBeNull();
    expect(await objectCount(r.path)).toBe(0);
    await must(alice.c.from('messages').delete().eq('id', msg));
  });

  it('pending reservations are capped per user; releasing frees them and removes their objects', async () => {
    const held: string[] = [];
    let refused: unknown = null;
    for (let i = 0; i < 25 && !refused; i += 1) {
      const r = reserve(carol, { dm: bob.id });
      const { error } = await r.result;
      if (error) refused = error;
      else held.push(r.id);
    }
    expect(held).toHaveLength(20);
    expect(refused).not.toBeNull();
    const first = `${carol.id}/${held[0]}`;
    expect((await upload(carol.c, first)).error).toBeNull();
    // Another user's release changes nothing.
    await must(bob.c.rpc('release_message_attachments', { p_attachment_ids: held }));
    expect(await objectCount(first)).toBe(1);
    await must(carol.c.rpc('release_message_attachments', { p_attachment_ids: held }));
    expect(await objectCount(first)).toBe(0);
    expect((await reserve(carol, { dm: bob.id }).result).error).toBeNull();
  });

  it('an unfinalised reservation expires: its object goes and its path takes no upload', async () => {
    const r = await reserved(bob, { dm: alice.id });
    expect((await upload(bob.c, r.path)).error).toBeNull();
    const late = await reserved(bob, { dm: alice.id });
    await must(admin.from('message_attachments').update({ reserved_at: new Date(Date.now() - 2 * 86_400_000).toISOString() }).in('id', [r.id, late.id]));
    expect((await upload(bob.c, late.path)).error).not.toBeNull();

    await reserved(alice, { dm: carol.id }); // any reservation sweeps expired ones
    expect(await objectCount(r.path)).toBe(0);
    const statuses = await must(admin.from('message_attachments').select('status').in('id', [r.id, late.id]));
    expect(statuses.map((x: Row) => x.status)).toEqual(['expired', 'expired']);
    expect((await download(alice.c, r.path)).data).toBeNull();
  });
});
