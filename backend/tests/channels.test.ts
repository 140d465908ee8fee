/// <reference path="../../client/runtime/env.d.ts" />
/// <reference path="../../client/crypto/mlsEngineWasm.d.ts" />
/// <reference path="../../client/crypto/sqliteWasm.d.ts" />
// Channel MLS sessions end to end: the real wasm engine in node, the local Backend, two members of one server.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { join } from 'node:path';
import type { SupabaseClient } from '@supabase/supabase-js';
import { repoRoot, startBackend, type Backend } from './harness';

vi.mock('@mls-wasm/mls-engine.mjs', async () => import(/* @vite-ignore */ join(repoRoot, 'build/mls-wasm/mls-engine.mjs')));

const { NO_SIDECHAIN_KEY } = await import('../../client/crypto/channelMls');
const { buildSidechainEventPacket, decryptSidechainPayload, encryptSidechainPayload, CHANNEL_CIPHERTEXT_PLACEHOLDER } =
  await import('../../client/crypto/channelCrypto');
const { setCryptoDatabaseDriver, resetCryptoDatabaseState } = await import('../../client/crypto/cryptoDatabase');
const { createNodeSqliteDriver } = await import('../../client/crypto/sqliteWasmNode.testing');
const { mlsDevice: device, wasmBuilt: built, wasmDir } = await import('./mlsDevices');

if (!built) console.warn(`channel MLS suite SKIPPED: ${wasmDir} is not built (run scripts/build.sh)`);

type Row = Record<string, any>;

let backend: Backend;
let admin: SupabaseClient;
const password = 'Pass-word-123!';

async function signIn(email: string, username: string) {
  const { id, client } = await backend.signedInUser(email, password, { username, display_name: username });
  return { id, client };
}

let alice: ReturnType<typeof device>;
let bob: ReturnType<typeof device>;
let serverId: number;
/** devicePk of: Alice's device, Bob's device, a second device of each. */
let devices: number[];

async function registerDevices(userIds: string[]): Promise<number[]> {
  const rows = await must(
    admin.from('user_devices').insert(userIds.map((user_id, i) => ({ user_id, device_id: `test-device-${i}` }))).select('id'),
  );
  return (rows as Row[]).map((r) => r.id);
}

async function must<T>(query: PromiseLike<{ data: T; error: any }>): Promise<NonNullable<T>> {
  const { data, error } = await query;
  if (error) throw error;
  return data as NonNullable<T>;
}

async function newChannel(name: string, extra: Row = {}): Promise<number> {
  const row = await must(admin.from('channels').insert({ server_id: serverId, name, type: 'text', ...extra }).select('id').single());
  return (row as Row).id;
}

beforeAll(async () => {
  resetCryptoDatabaseState();
  setCryptoDatabaseDriver(createNodeSqliteDriver());
  backend = await startBackend();
  admin = backend.client({ serviceRole: true });
  const a = await signIn('alice@example.com', 'alice');
  const b = await signIn('bob@example.com', 'bob');
  devices = await registerDevices([a.id, b.id, a.id, b.id]);
  alice = device(a.id, a.client, devices[0]);
  bob = device(b.id, b.client, devices[1]);
  const server = await must(a.client.from('servers').insert({ display_name: 'Guild', visibility: 'private' }).select('id').single());
  serverId = (server as Row).id;
  await must(admin.from('server_members').insert({ server_id: serverId, user_id: bob.userId, role: 'member' }));
});

afterAll(async () => {
  await backend?.stop();
});

describe.skipIf(!built)('channel MLS sessions', () => {
  let channelId: number;
  let first: Row;

  it('prepares a fresh channel without a snapshot, then the first message creates epoch and snapshot v1, v2', async () => {
    channelId = await newChannel('general');
    const prepared = await alice.mls.prepareChannelForMls({ userId: alice.userId, serverId, channelId });
    expect(prepared).toBeNull();
    const groups = await must(admin.from('mls_groups').select('*').eq('channel_id', channelId));
    expect(groups).toHaveLength(1);
    expect(groups[0]).toMatchObject({ conversation_kind: 'channel', server_id: serverId, current_epoch: 0, creator_device_id: devices[0] });
    expect(await must(admin.from('mls_channel_state_snapshots').select('id').eq('channel_id', channelId))).toHaveLength(0);
    // A second preparation reuses the row.
    await bob.mls.prepareChannelForMls({ userId: bob.userId, serverId, channelId });
    expect(await must(admin.from('mls_groups').select('id').eq('channel_id', channelId))).toHaveLength(1);

    const reply = { mode: 'reply', message_id: '1', preview_text: 'earlier' };
    const sent = await alice.mls.sendChannelMessageWithMls({
      senderUserId: alice.userId,
      serverId,
      channelId,
      plaintext: 'hello secret world',
      replyMeta: reply,
    });
    first = sent.row;
    const epochs = await must(admin.from('channel_key_epochs').select('id, key_base64').eq('channel_id', channelId));
    expect(epochs).toHaveLength(1);
    const snapshot = (await must(admin.from('mls_channel_state_snapshots').select('*').eq('channel_id', channelId).single())) as Row;
    expect(snapshot.state_version).toBe(2);
    expect(snapshot.snapshot_payload).toMatchObject({ current_key_epoch_id: epochs[0].id, channel_key_base64: epochs[0].key_base64 });
    expect(snapshot.updated_by_user_id).toBe(alice.userId);
    expect(first).toMatchObject({
      key_epoch_id: epochs[0].id,
      mls_group_id: groups[0].id,
      ciphertext: CHANNEL_CIPHERTEXT_PLACEHOLDER,
      sender_device_id: devices[0],
      mls_message_type: 'application',
      plaintext_resolved: 'hello secret world',
      reply_resolved: reply,
    });

    // The stored packet carries only ciphertexts; the local copy carries the plain members.
    const stored = JSON.stringify((await must(admin.from('messages').select('msg_packet').eq('id', first.id).single()) as Row));
    expect(stored).not.toContain('hello secret world');
    expect(stored).not.toContain('earlier');
    const local = await alice.packets.getPacketByRemoteId(alice.userId, 'messages', String(first.id));
    const localEncrypted = (local!.packet as Row).encrypted;
    expect(localEncrypted).toMatchObject({ msg_content: 'hello secret world', reply_meta: reply });
    expect(typeof localEncrypted.sidechain_key).toBe('string');
    expect(stored).not.toContain(localEncrypted.sidechain_key);
  });

  it('lets the other member resolve the message, its edit and reaction events, and checks their actors', async () => {
    const resolved = await bob.mls.resolveChannelMessageData({ ownerUserId: bob.userId, row: first });
    expect(resolved).toMatchObject({ plaintext: 'hello secret world', senderUserId: alice.userId, senderDeviceId: devices[0], replyMeta: { preview_text: 'earlier' } });
    expect(resolved.sidechainKeyBase64).toMatch(/^[A-Za-z0-9+/]{43}=$/);
    const bobLocal = await bob.packets.getPacketByRemoteId(bob.userId, 'messages', String(first.id));
    expect((bobLocal!.packet as Row).encrypted.msg_content).toBe('hello secret world');

    const edit = await alice.mls.updateChannelMessageWithMls({ senderUserId: alice.userId, serverId, channelId, messageId: first.id, plaintext: 'hello edited' });
    expect(edit.row).toMatchObject({ id: first.id, plaintext_resolved: 'hello edited', sidechain_events: [{ type: 'edit', actor_user_id: alice.userId }] });
    const [editRow] = await must(admin.from('messages').select('*').eq('id', edit.row.sidechain_events[0].row_id));
    expect(JSON.stringify(editRow)).not.toContain('hello edited');
    const rootForBob = { ...first, sidechain_key_resolved: resolved.sidechainKeyBase64 };
    expect(await bob.mls.resolveChannelSidechainEvent({ rootRow: rootForBob, eventRow: editRow })).toMatchObject({
      type: 'edit',
      body: { text: 'hello edited' },
      actor_user_id: alice.userId,
      root_message_id: String(first.id),
      row_id: editRow.id,
    });

    const reaction = await bob.mls.sendChannelReactionWithMls({ senderUserId: bob.userId, channelId, messageId: first.id, op: 'add', emote: { id: 'e1', name: 'wave' } });
    expect(reaction.row.sidechain_event_resolved).toMatchObject({ type: 'react', op: 'add', emote: { id: 'e1', name: 'wave' }, actor_user_id: bob.userId });
    expect(reaction.row.sender_device_id).toBe(devices[1]);
    // Alice opens it from the stored root alone (sidechain key recovered with the channel key).
    expect(await alice.mls.resolveChannelSidechainEvent({ rootRow: first, eventRow: reaction.row })).toMatchObject({ type: 'react', actor_user_id: bob.userId });

    // A changed event type in the clear part no longer opens.
    const tampered = structuredClone(reaction.row);
    tampered.msg_packet.unencrypted.event_type = 'thread_comment';
    expect(await alice.mls.resolveChannelSidechainEvent({ rootRow: first, eventRow: tampered })).toBeNull();
    const packet = reaction.row.msg_packet;
    await expect(
      decryptSidechainPayload(resolved.sidechainKeyBase64!, String(first.id), packet.unencrypted.event_id, 'thread_comment', packet.sidechain_event.nonce, packet.sidechain_event.ciphertext),
    ).rejects.toThrow();

    // Bob writes an event whose sealed payload claims Alice as its actor: it resolves to null.
    const eventId = crypto.randomUUID();
    const sealed = await encryptSidechainPayload(resolved.sidechainKeyBase64!, String(first.id), eventId, 'react', {
      type: 'react', root_message_id: String(first.id), actor_user_id: alice.userId, created_at: new Date().toISOString(), op: 'add', emote: { id: 'x', name: 'x' },
    });
    const forged = await must(
      bob.client
        .from('messages')
        .insert({ channel_id: channelId, sender_id: bob.userId, ciphertext: CHANNEL_CIPHERTEXT_PLACEHOLDER, mls_message_type: 'sidechain_event', msg_packet: buildSidechainEventPacket(channelId, eventId, 'react', String(first.id), sealed) })
        .select('*')
        .single(),
    );
    expect(await alice.mls.resolveChannelSidechainEvent({ rootRow: first, eventRow: forged as Row })).toBeNull();

    const comment = await alice.mls.sendChannelThreadCommentWithMls({ senderUserId: alice.userId, channelId, messageId: first.id, text: 'in thread' });
    expect(await bob.mls.resolveChannelSidechainEvent({ rootRow: rootForBob, eventRow: comment.row })).toMatchObject({ type: 'thread_comment', body: { text: 'in thread' } });
  });

  it('shares one session resolution between concurrent preparations of a channel', async () => {
    const input = { userId: bob.userId, serverId, channelId };
    const [a, b] = await Promise.all([bob.mls.prepareChannelForMls(input), bob.mls.prepareChannelForMls(input)]);
    expect(a?.runtimeClientId).toBeTruthy();
    expect(b).toBe(a);
    expect((await bob.mls.prepareChannelForMls(input))?.groupId).toBe(a?.groupId);
  });

  it('settles simultaneous first uses on one group row, and both first messages stay readable', async () => {
    const raced = await newChannel('race');
    await Promise.all([
      alice.mls.prepareChannelForMls({ userId: alice.userId, serverId, channelId: raced }),
      bob.mls.prepareChannelForMls({ userId: bob.userId, serverId, channelId: raced }),
    ]);
    expect(await must(admin.from('mls_groups').select('id').eq('channel_id', raced))).toHaveLength(1);
    const [a, b] = await Promise.all([
      alice.mls.sendChannelMessageWithMls({ senderUserId: alice.userId, serverId, channelId: raced, plaintext: 'from alice' }),
      bob.mls.sendChannelMessageWithMls({ senderUserId: bob.userId, serverId, channelId: raced, plaintext: 'from bob' }),
    ]);
    const reader = device(alice.userId, alice.client, devices[2]);
    expect((await reader.mls.resolveChannelMessageData({ ownerUserId: alice.userId, row: a.row })).plaintext).toBe('from alice');
    expect((await reader.mls.resolveChannelMessageData({ ownerUserId: alice.userId, row: b.row })).plaintext).toBe('from bob');
  });

  it('answers no plaintext, without raising, for a row no channel key opens', async () => {
    // Every reader is the channel's own MLS member, so the engine refuses to process the message ("own
    // message"); the answer keeps the row's sender.
    await bob.mls.prepareChannelForMls({ userId: bob.userId, serverId, channelId });
    const sent = await alice.mls.sendChannelMessageWithMls({ senderUserId: alice.userId, serverId, channelId, plaintext: 'over mls' });
    const mlsOnly = structuredClone(sent.row);
    mlsOnly.msg_packet.encrypted.msg_content_ciphertext = null;
    mlsOnly.msg_packet.encrypted.msg_content_iv = null;
    expect(await bob.mls.resolveChannelMessageData({ ownerUserId: bob.userId, row: mlsOnly })).toEqual({
      plaintext: null, senderUserId: alice.userId, senderDeviceId: devices[0], sidechainKeyBase64: null, replyMeta: null,
    });
    expect(bob.logs).toContain('Failed to process managed MLS channel message');
  });

  it('re-seals a root without a sidechain key in place and refuses reactions to it', async () => {
    const bare = (await must(
      alice.client
        .from('messages')
        .insert({ channel_id: channelId, sender_id: alice.userId, ciphertext: CHANNEL_CIPHERTEXT_PLACEHOLDER, msg_packet: { unencrypted: { packet_type: 'root_message', version: 2, msg_type: 'standard' }, encrypted: { from_user_id: alice.userId } } })
        .select('*')
        .single(),
    )) as Row;
    await expect(
      bob.mls.sendChannelReactionWithMls({ senderUserId: bob.userId, channelId, messageId: bare.id, op: 'add', emote: { id: 'e', name: 'e' } }),
    ).rejects.toThrow(NO_SIDECHAIN_KEY);
    await expect(
      bob.mls.sendChannelReactionWithMls({ senderUserId: bob.userId, channelId, messageId: 987654, op: 'add', emote: { id: 'e', name: 'e' } }),
    ).rejects.toThrow('Root message not found for reaction.');

    const before = await must(admin.from('messages').select('id').eq('channel_id', channelId));
    const edited = await alice.mls.updateChannelMessageWithMls({ senderUserId: alice.userId, serverId, channelId, messageId: bare.id, plaintext: 'now sealed' });
    expect(await must(admin.from('messages').select('id').eq('channel_id', channelId))).toHaveLength(before.length);
    expect(edited.row.edited_at).toBeTruthy();
    expect(JSON.stringify(edited.row.msg_packet)).not.toContain('now sealed');
    expect((await bob.mls.resolveChannelMessageData({ ownerUserId: bob.userId, row: edited.row })).plaintext).toBe('now sealed');
    // Bob's cached copy gives way to the row's new content after another in-place edit.
    const again = await alice.mls.updateChannelMessageWithMls({ senderUserId: alice.userId, serverId, channelId, messageId: bare.id, plaintext: 'sealed again' });
    expect((await bob.mls.resolveChannelMessageData({ ownerUserId: bob.userId, row: again.row })).plaintext).toBe('sealed again');
    expect((await bob.mls.resolveChannelMessageData({ ownerUserId: bob.userId, row: again.row })).plaintext).toBe('sealed again');
  });

  it('takes over a broken snapshot with a new key epoch and keeps older messages readable', async () => {
    // Corrupt the shared state: the next resolution cannot import it and takes over.
    const snapshot = (await must(admin.from('mls_channel_state_snapshots').select('*').eq('channel_id', channelId).single())) as Row;
    await must(admin.from('mls_channel_state_snapshots').update({ client_state: { broken: true }, group_state: { broken: true }, state_version: snapshot.state_version + 1 }).eq('channel_id', channelId));
    const later = await bob.mls.sendChannelMessageWithMls({ senderUserId: bob.userId, serverId, channelId, plaintext: 'after takeover' });
    expect(bob.logs).toContain('Failed to import managed MLS channel snapshot, taking over with a fresh snapshot');
    expect(bob.logs).toContain('Taking over managed MLS channel state with a fresh snapshot');
    const epochs = await must(admin.from('channel_key_epochs').select('id').eq('channel_id', channelId).order('id'));
    expect(epochs).toHaveLength(2);
    expect(later.row.key_epoch_id).toBe(epochs[1].id);

    // A fresh device of Alice (empty caches) reads both generations.
    const fresh = device(alice.userId, alice.client, devices[2]);
    expect((await fresh.mls.resolveChannelMessageData({ ownerUserId: alice.userId, row: first })).plaintext).toBe('hello secret world');
    expect((await fresh.mls.resolveChannelMessageData({ ownerUserId: alice.userId, row: later.row })).plaintext).toBe('after takeover');
    // A row without an epoch id falls back to the epoch list.
    const { key_epoch_id: _dropped, ...noEpoch } = first;
    expect((await fresh.mls.resolveChannelMessageData({ ownerUserId: alice.userId, row: noEpoch })).plaintext).toBe('hello secret world');
  });

  it('hides a tier-gated channel’s snapshot, keys and messages from a member without the tier', async () => {
    const gated = await newChannel('vip');
    await alice.mls.sendChannelMessageWithMls({ senderUserId: alice.userId, serverId, channelId: gated, plaintext: 'vip only' });
    await must(admin.from('channels').update({ tier_id: 4242 }).eq('id', gated));

    const listed = (await must(bob.client.rpc('get_accessible_server_channels', { p_server_id: serverId }))) as Row[];
    expect(listed.find((c) => c.id === gated)).toMatchObject({ can_access: false });
    expect(listed.find((c) => c.id === channelId)).toMatchObject({ can_access: true });
    for (const table of ['mls_channel_state_snapshots', 'channel_key_epochs', 'messages', 'mls_groups']) {
      expect(await must(bob.client.from(table).select('*').eq('channel_id', gated)), table).toHaveLength(0);
      expect((await must(alice.client.from(table).select('*').eq('channel_id', gated))).length, table).toBeGreaterThan(0);
    }
    const key = Buffer.alloc(32, 1).toString('base64');
    expect((await bob.client.rpc('init_channel_key_epoch', { p_channel_id: gated, p_server_id: serverId, p_key_base64: key })).error).not.toBeNull();
    expect((await bob.client.from('messages').insert({ channel_id: gated, sender_id: bob.userId, ciphertext: 'x' })).error).not.toBeNull();
    // Nobody posts under another user's device.
    expect((await bob.client.from('messages').insert({ channel_id: channelId, sender_id: bob.userId, sender_device_id: devices[0], ciphertext: 'x' })).error).not.toBeNull();
    await expect(bob.mls.prepareChannelForMls({ userId: bob.userId, serverId, channelId: gated })).rejects.toThrow();
  });

  it('with forward encryption on, rotates the channel key on a join and hides older key epochs from the new member', async () => {
    await must(admin.from('servers').update({ forward_encryption: true }).eq('id', serverId));
    await must(admin.from('server_members').update({ created_at: new Date().toISOString() }).eq('server_id', serverId).eq('user_id', bob.userId));
    const before = (await must(admin.from('mls_channel_state_snapshots').select('*').eq('channel_id', channelId).single())) as Row;
    await must(bob.client.rpc('handle_server_join_key_access', { p_server_id: serverId, p_new_user_id: bob.userId }));
    const after = (await must(admin.from('mls_channel_state_snapshots').select('*').eq('channel_id', channelId).single())) as Row;
    expect(after.snapshot_payload.channel_key_base64).not.toBe(before.snapshot_payload.channel_key_base64);
    expect(after.state_version).toBe(before.state_version + 1);

    const visible = await must(bob.client.from('channel_key_epochs').select('id').eq('channel_id', channelId));
    expect(visible.map((e: Row) => e.id)).toEqual([after.snapshot_payload.current_key_epoch_id]);
    expect((await must(alice.client.from('channel_key_epochs').select('id').eq('channel_id', channelId))).length).toBe(3);

    const newcomer = device(bob.userId, bob.client, devices[3]);
    expect((await newcomer.mls.resolveChannelMessageData({ ownerUserId: bob.userId, row: first })).plaintext).toBeNull();
    const next = await alice.mls.sendChannelMessageWithMls({ senderUserId: alice.userId, serverId, channelId, plaintext: 'welcome in' });
    expect(next.row.key_epoch_id).toBe(after.snapshot_payload.current_key_epoch_id);
    expect((await newcomer.mls.resolveChannelMessageData({ ownerUserId: bob.userId, row: next.row })).plaintext).toBe('welcome in');
    await must(admin.from('servers').update({ forward_encryption: false }).eq('id', serverId));
  });
});

describe.skipIf(!built || !(globalThis as any).WebSocket)('channel message changes', () => {
  it('reach members of the channel, a delete carrying the old row id', async () => {
    const channelId = await newChannel('live');
    const session = (await bob.client.auth.getSession()).data.session!;
    await bob.client.realtime.setAuth(session.access_token);
    const seen: Row[] = [];
    const channel = bob.client
      .channel(`messages:${channelId}:${Date.now()}`)
      .on('postgres_changes' as never, { event: '*', schema: 'public', table: 'messages', filter: `channel_id=eq.${channelId}` } as never, (p: Row) => void seen.push(p));
    await new Promise<void>((resolve, reject) =>
      channel.subscribe((status, err) => (status === 'SUBSCRIBED' ? resolve() : status !== 'CLOSED' && reject(err ?? new Error(status)))),
    );
    const sent = await alice.mls.sendChannelMessageWithMls({ senderUserId: alice.userId, serverId, channelId, plaintext: 'live one' });
    await must(alice.client.from('messages').delete().eq('id', sent.row.id).select('id'));
    const until = Date.now() + 10_000;
    while (seen.length < 2 && Date.now() < until) await new Promise((r) => setTimeout(r, 25));
    await channel.unsubscribe();
    bob.client.realtime.disconnect();
    expect(seen.map((p) => p.eventType)).toEqual(['INSERT', 'DELETE']);
    expect(seen[0].new).toMatchObject({ id: sent.row.id, key_epoch_id: sent.row.key_epoch_id });
    expect(seen[1].old).toMatchObject({ id: sent.row.id });
  });
});

describe('channel management rules', () => {
  it('lets owners create, rename and delete channels and refuses plain members', async () => {
    const created = (await must(
      alice.client.rpc('manage_server_channel', { p_server_id: serverId, p_name: 'lounge', p_type: 'Voice', p_position: 0, p_tier_id: null, p_channel_id: null }),
    )) as Row;
    expect(created).toMatchObject({ name: 'lounge', type: 'voice', server_id: serverId });
    const renamed = (await must(
      alice.client.rpc('manage_server_channel', { p_server_id: serverId, p_name: 'lobby', p_type: 'voice', p_position: 0, p_tier_id: null, p_channel_id: created.id }),
    )) as Row;
    expect(renamed).toMatchObject({ id: created.id, name: 'lobby' });

    const refused = await bob.client.rpc('manage_server_channel', { p_server_id: serverId, p_name: 'mine', p_type: 'text', p_position: 0, p_tier_id: null, p_channel_id: null });
    expect(refused.error?.message).toBe('Only server owners and admins can manage channels.');
    expect((await bob.client.from('channels').insert({ server_id: serverId, name: 'sneaky', type: 'text' })).error).not.toBeNull();
    expect(await must(bob.client.from('channels').delete().eq('id', created.id).select('id'))).toHaveLength(0);
    expect(await must(bob.client.from('channels').update({ name: 'x' }).eq('id', created.id).select('id'))).toHaveLength(0);

    expect(await must(alice.client.from('channels').delete().eq('id', created.id).select('id'))).toHaveLength(1);
    expect(await must(bob.client.rpc('user_can_manage_messages', { p_server_id: serverId }))).toBe(false);
    expect(await must(alice.client.rpc('user_can_manage_messages', { p_server_id: serverId }))).toBe(true);
    // Voice rooms of voice channels are open to the channel's members.
    const voice = (await must(alice.client.rpc('manage_server_channel', { p_server_id: serverId, p_name: 'talk', p_type: 'voice', p_position: 1, p_tier_id: null, p_channel_id: null }))) as Row;
    expect(await must(bob.client.rpc('can_join_voice_room', { p_room: String(voice.id) }))).toBe(true);
    const outsider = await signIn('carol@example.com', 'carol');
    expect(await must(outsider.client.rpc('can_join_voice_room', { p_room: String(voice.id) }))).toBe(false);
  });
});
