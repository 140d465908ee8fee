/// <reference path="../../client/runtime/env.d.ts" />
/// <reference path="../../client/crypto/mlsEngineWasm.d.ts" />
/// <reference path="../../client/crypto/sqliteWasm.d.ts" />
// Trust in channel messages, end to end with the real wasm engine and the local Backend: authorship that a
// member cannot forge, and channel keys that races and failures can neither leak nor lose. Races are injected
// at the wire: a hook runs the other party's step just before a chosen request leaves.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { join } from 'node:path';
import type { SupabaseClient } from '@supabase/supabase-js';
import { repoRoot, startBackend, type Backend } from './harness';

vi.mock('@mls-wasm/mls-engine.mjs', async () => import(/* @vite-ignore */ join(repoRoot, 'build/mls-wasm/mls-engine.mjs')));

const { KEY_EPOCH_FAILED } = await import('../../client/crypto/channelMls');
const { encryptWithChannelKey, CHANNEL_CIPHERTEXT_PLACEHOLDER } = await import('../../client/crypto/channelCrypto');
const { setCryptoDatabaseDriver, resetCryptoDatabaseState } = await import('../../client/crypto/cryptoDatabase');
const { createNodeSqliteDriver } = await import('../../client/crypto/sqliteWasmNode.testing');
const { configureChannelMessaging, cacheReceivedChannelPacket, hydrateChannelMessage } = await import('../../client/messages/channelMessaging');
const { getMessageContent, getMessageSenderId, UNAVAILABLE_ON_DEVICE } = await import('../../client/messages/messageModel');
const { mlsDevice, wasmBuilt, wasmDir } = await import('./mlsDevices');

if (!wasmBuilt) console.warn(`channel trust suite SKIPPED: ${wasmDir} is not built (run scripts/build.sh)`);

type Row = Record<string, any>;
type Hook = (path: string) => Promise<Response | void> | Response | void;

let backend: Backend;
let admin: SupabaseClient;
const password = 'Pass-word-123!';
let deviceCount = 0;

async function must<T>(query: PromiseLike<{ data: T; error: any }>): Promise<NonNullable<T>> {
  const { data, error } = await query;
  if (error) throw error;
  return data as NonNullable<T>;
}

/**
 * A signed-in member whose requests pass `hooks` first: a hook whose pattern matches "METHOD path" runs once
 * before that request is sent, and may answer it instead.
 */
async function member(name: string) {
  const { id } = await backend.createUser(`${name}@example.com`, password, { username: name, display_name: name });
  const hooks: Array<{ pattern: RegExp; run: Hook }> = [];
  const client = backend.client({
    auth: { persistSession: false, autoRefreshToken: false },
    global: {
      fetch: async (input: RequestInfo | URL, init?: RequestInit) => {
        const url = new URL(typeof input === 'string' ? input : input instanceof URL ? input.href : input.url);
        const request = `${(init?.method ?? 'GET').toUpperCase()} ${url.pathname}`;
        const hook = hooks.findIndex((h) => h.pattern.test(request));
        if (hook >= 0) {
          const [{ run }] = hooks.splice(hook, 1);
          const answer = await run(url.pathname);
          if (answer) return answer;
        }
        return fetch(input, init);
      },
    },
  });
  const signedIn = await client.auth.signInWithPassword({ email: `${name}@example.com`, password });
  if (signedIn.error) throw signedIn.error;
  const deviceRow = (await must(admin.from('user_devices').insert({ user_id: id, device_id: `trust-${name}-${deviceCount++}` }).select('id').single())) as Row;
  const device = mlsDevice(id, client, deviceRow.id);
  return {
    ...device,
    name,
    /** Runs `run` once, right before the next request matching `pattern`. */
    before(pattern: RegExp, run: Hook) {
      hooks.push({ pattern, run });
    },
    /** A fresh device of this member: empty caches, its own engine. */
    async freshDevice() {
      const row = (await must(admin.from('user_devices').insert({ user_id: id, device_id: `trust-${name}-${deviceCount++}` }).select('id').single())) as Row;
      return mlsDevice(id, client, row.id);
    },
  };
}
type Member = Awaited<ReturnType<typeof member>>;

async function newServer(owner: Member, extra: Row = {}): Promise<number> {
  const row = (await must(owner.client.from('servers').insert({ display_name: 'Guild', visibility: 'private' }).select('id').single())) as Row;
  if (Object.keys(extra).length) await must(admin.from('servers').update(extra).eq('id', row.id));
  return row.id;
}

async function newChannel(serverId: number, name = 'general'): Promise<number> {
  const row = (await must(admin.from('channels').insert({ server_id: serverId, name, type: 'text' }).select('id').single())) as Row;
  return row.id;
}

async function addMember(serverId: number, who: Member) {
  await must(admin.from('server_members').insert({ server_id: serverId, user_id: who.userId, role: 'member' }));
}

async function snapshotOf(channelId: number): Promise<Row | null> {
  return (await must(admin.from('mls_channel_state_snapshots').select('*').eq('channel_id', channelId).limit(1))).at(0) ?? null;
}

/** The snapshot's channel key is the key of the epoch it names. */
async function expectKeyUnderItsEpoch(channelId: number) {
  const snapshot = (await snapshotOf(channelId))!;
  const epoch = (await must(admin.from('channel_key_epochs').select('*').eq('id', snapshot.snapshot_payload.current_key_epoch_id).single())) as Row;
  expect(epoch.channel_id).toBe(channelId);
  expect(snapshot.snapshot_payload.channel_key_base64).toBe(epoch.key_base64);
  return { snapshot, epoch };
}

const readable = async (reader: { userId: string; mls: Member['mls'] }, row: Row) =>
  (await reader.mls.resolveChannelMessageData({ ownerUserId: reader.userId, row })).plaintext;

let alice: Member;
let bob: Member;
let mallory: Member;

beforeAll(async () => {
  resetCryptoDatabaseState();
  setCryptoDatabaseDriver(createNodeSqliteDriver());
  backend = await startBackend();
  admin = backend.client({ serviceRole: true });
  alice = await member('alice');
  bob = await member('bob');
  mallory = await member('mallory');
});

afterAll(async () => {
  await backend?.stop();
});

describe.skipIf(!wasmBuilt)('authorship', () => {
  it('shows rows forged through the REST API under their writer, never as the claimed sender’s, and caches no cleartext', async () => {
    const serverId = await newServer(alice);
    await addMember(serverId, bob);
    await addMember(serverId, mallory);
    const channelId = await newChannel(serverId);
    const genuine = await alice.mls.sendChannelMessageWithMls({ senderUserId: alice.userId, serverId, channelId, plaintext: 'from alice' });

    // Mallory can read the channel key like every member, so she can seal too.
    const key = (await snapshotOf(channelId))!.snapshot_payload.channel_key_base64;
    const sealed = await encryptWithChannelKey(key, 'sealed, claiming alice');
    const clear = { packet_type: 'root_message', version: 2, msg_type: 'standard' };
    const forged: Array<[string, Row]> = [
      ['cleartext content claiming alice', { ciphertext: 'plain, claiming alice', msg_packet: { unencrypted: clear, encrypted: { from_user_id: alice.userId, msg_content: 'plain, claiming alice' } } }],
      ['cleartext content in her own name', { ciphertext: 'plain in a sealed channel', msg_packet: { unencrypted: clear, encrypted: { from_user_id: mallory.userId, msg_content: 'plain in a sealed channel' } } }],
      [
        'a sealed packet claiming alice',
        {
          ciphertext: CHANNEL_CIPHERTEXT_PLACEHOLDER,
          key_epoch_id: genuine.row.key_epoch_id,
          mls_group_id: genuine.row.mls_group_id,
          mls_message: genuine.row.mls_message,
          msg_packet: { unencrypted: clear, encrypted: { ...genuine.row.msg_packet.encrypted, from_user_id: alice.userId, msg_content_ciphertext: sealed.ciphertext, msg_content_iv: sealed.iv } },
        },
      ],
    ];

    const bobDevice = await bob.freshDevice();
    configureChannelMessaging({
      backend: () => bob.client,
      packets: () => bobDevice.packets,
      resolveChannelMessageData: bobDevice.mls.resolveChannelMessageData,
      resolveChannelSidechainEvent: bobDevice.mls.resolveChannelSidechainEvent,
      log: () => undefined,
    });
    for (const [name, fields] of forged) {
      const row = (await must(mallory.client.from('messages').insert({ channel_id: channelId, sender_id: mallory.userId, ...fields }).select('*').single())) as Row;
      // As a realtime insert reaches Bob: cached, then hydrated; then again from the cache.
      for (let pass = 0; pass < 2; pass++) {
        await cacheReceivedChannelPacket(bob.userId, channelId, row as never);
        const shown = await hydrateChannelMessage(row as never, bob.userId);
        expect(getMessageSenderId(shown), name).toBe(mallory.userId);
        expect(shown.username, name).toBe('mallory');
        expect(getMessageContent(shown), name).toBe(UNAVAILABLE_ON_DEVICE);
      }
      const cached = (await bobDevice.packets.getPacketByRemoteId(bob.userId, 'messages', String(row.id)))!.packet as Row;
      expect(cached.encrypted.from_user_id, name).toBe(mallory.userId);
      expect(cached.encrypted.msg_content, name).toBeNull();
      expect((await bobDevice.mls.resolveChannelMessageData({ ownerUserId: bob.userId, row })).senderUserId, name).toBe(mallory.userId);
    }
    // Alice's own message still opens, under her name.
    const shown = await hydrateChannelMessage(genuine.row as never, bob.userId);
    expect([getMessageSenderId(shown), getMessageContent(shown)]).toEqual([alice.userId, 'from alice']);
  });
});

describe.skipIf(!wasmBuilt)('channel key write-back', () => {
  const snapshotWrite = /^PATCH \/rest\/v1\/mls_channel_state_snapshots$/;

  it.each([
    [
      'a join under forward encryption',
      async (serverId: number, _channelId: number, newcomer: Member) => {
        await addMember(serverId, newcomer);
      },
    ],
    [
      'a concurrent takeover',
      async (serverId: number, channelId: number) => {
        const current = (await snapshotOf(channelId))!;
        await must(admin.from('mls_channel_state_snapshots').update({ client_state: { broken: true }, group_state: { broken: true }, state_version: current.state_version + 1 }).eq('channel_id', channelId));
        await bob.mls.sendChannelMessageWithMls({ senderUserId: bob.userId, serverId, channelId, plaintext: 'bob took over' });
      },
    ],
  ])('stores no stale key when %s lands between the send’s read and its write', async (name, interleave) => {
    const newcomer = await member(`newcomer${deviceCount}`);
    const serverId = await newServer(alice, { forward_encryption: true });
    await addMember(serverId, bob);
    const channelId = await newChannel(serverId);
    const before = await alice.mls.sendChannelMessageWithMls({ senderUserId: alice.userId, serverId, channelId, plaintext: 'before' });
    const epochBefore = before.row.key_epoch_id;

    alice.before(snapshotWrite, () => interleave(serverId, channelId, newcomer));
    const during = await alice.mls.sendChannelMessageWithMls({ senderUserId: alice.userId, serverId, channelId, plaintext: 'during' });

    const { snapshot, epoch } = await expectKeyUnderItsEpoch(channelId);
    expect(epoch.id, name).not.toBe(epochBefore);
    expect(during.row.key_epoch_id).toBe(epoch.id);
    expect(snapshot.updated_by_user_id).toBe(alice.userId);
    expect(alice.logs).toContain('Managed MLS channel snapshot changed while writing, retrying');
    // Every member's fresh device reads every message; a later message works for all.
    const after = await bob.mls.sendChannelMessageWithMls({ senderUserId: bob.userId, serverId, channelId, plaintext: 'after' });
    for (const reader of [await alice.freshDevice(), await bob.freshDevice()]) {
      for (const [row, text] of [[before.row, 'before'], [during.row, 'during'], [after.row, 'after']] as const) {
        expect(await readable(reader, row), `${name}: ${text}`).toBe(text);
      }
    }
    if (name.startsWith('a join')) {
      // The newcomer reads what was sent since the join, and nothing before it.
      const fresh = await newcomer.freshDevice();
      expect(await readable(fresh, during.row)).toBe('during');
      expect(await readable(fresh, after.row)).toBe('after');
      expect(await readable(fresh, before.row)).toBeNull();
    }
  });

  it('seals nothing under a key that could not be recorded: the send fails cleanly, and the next one works', async () => {
    const serverId = await newServer(alice);
    await addMember(serverId, bob);
    const failing = () => new Response(JSON.stringify({ message: 'unavailable', code: 'XX000' }), { status: 503, headers: { 'Content-Type': 'application/json' } });
    const epochCall = /^POST \/rest\/v1\/rpc\/init_channel_key_epoch$/;

    // A first message in a new channel.
    const channelId = await newChannel(serverId);
    alice.before(epochCall, failing);
    alice.before(epochCall, failing);
    await expect(alice.mls.sendChannelMessageWithMls({ senderUserId: alice.userId, serverId, channelId, plaintext: 'lost?' })).rejects.toThrow(KEY_EPOCH_FAILED);
    expect(await snapshotOf(channelId)).toBeNull();
    expect(await must(admin.from('messages').select('id').eq('channel_id', channelId))).toHaveLength(0);
    const first = await alice.mls.sendChannelMessageWithMls({ senderUserId: alice.userId, serverId, channelId, plaintext: 'recorded' });
    const { epoch } = await expectKeyUnderItsEpoch(channelId);
    expect(first.row.key_epoch_id).toBe(epoch.id);

    // A takeover of a broken snapshot: the broken snapshot stays until a recorded key replaces it.
    const current = (await snapshotOf(channelId))!;
    await must(admin.from('mls_channel_state_snapshots').update({ client_state: { broken: true }, group_state: { broken: true }, state_version: current.state_version + 1 }).eq('channel_id', channelId));
    bob.before(epochCall, failing);
    bob.before(epochCall, failing);
    await expect(bob.mls.sendChannelMessageWithMls({ senderUserId: bob.userId, serverId, channelId, plaintext: 'lost?' })).rejects.toThrow(KEY_EPOCH_FAILED);
    expect((await snapshotOf(channelId))!.state_version).toBe(current.state_version + 1);
    const later = await bob.mls.sendChannelMessageWithMls({ senderUserId: bob.userId, serverId, channelId, plaintext: 'after takeover' });
    await expectKeyUnderItsEpoch(channelId);
    const fresh = await alice.freshDevice();
    expect([await readable(fresh, first.row), await readable(fresh, later.row)]).toEqual(['recorded', 'after takeover']);
    expect(await must(admin.from('messages').select('id').eq('channel_id', channelId))).toHaveLength(2);
  });

  it('refuses a snapshot that labels a key with another key’s epoch, and a write that skips versions', async () => {
    const serverId = await newServer(alice);
    const channelId = await newChannel(serverId);
    await alice.mls.sendChannelMessageWithMls({ senderUserId: alice.userId, serverId, channelId, plaintext: 'x' });
    const snapshot = (await snapshotOf(channelId))!;
    const wrongKey = Buffer.alloc(32, 7).toString('base64');
    const cases: Array<[string, Row]> = [
      ['a key under another key’s epoch', { state_version: snapshot.state_version + 1, snapshot_payload: { ...snapshot.snapshot_payload, channel_key_base64: wrongKey } }],
      ['a key without an epoch', { state_version: snapshot.state_version + 1, snapshot_payload: { ...snapshot.snapshot_payload, current_key_epoch_id: null } }],
      ['a version that does not move on by one', { state_version: snapshot.state_version, snapshot_payload: snapshot.snapshot_payload }],
    ];
    for (const [name, change] of cases) {
      const { error } = await alice.client.from('mls_channel_state_snapshots').update({ ...change, updated_by_user_id: alice.userId }).eq('channel_id', channelId);
      expect(error, name).not.toBeNull();
    }
    expect((await snapshotOf(channelId))!.state_version).toBe(snapshot.state_version);
  });
});

describe.skipIf(!wasmBuilt)('key access of new members under forward encryption', () => {
  it.each([
    [
      'an approved join request',
      async (serverId: number, newcomer: Member) => {
        await must(admin.from('servers').update({ visibility: 'public', require_approval: true, invite_code: `Appr${String(serverId).padStart(4, '0')}` }).eq('id', serverId));
        await must(newcomer.client.rpc('join_server_by_invite', { p_invite_code: `Appr${String(serverId).padStart(4, '0')}` }));
        const request = (await must(alice.client.from('server_join_requests').select('id').eq('server_id', serverId).eq('user_id', newcomer.userId).single())) as Row;
        await must(alice.client.rpc('review_server_join_request', { p_request_id: request.id, p_approve: true }));
      },
    ],
    [
      'a direct membership insert',
      async (serverId: number, newcomer: Member) => {
        await must(admin.from('servers').update({ visibility: 'public', require_approval: false }).eq('id', serverId));
        await must(newcomer.client.from('server_members').insert({ server_id: serverId, user_id: newcomer.userId, role: 'member' }));
      },
    ],
    [
      'an invite',
      async (serverId: number, newcomer: Member) => {
        await must(admin.from('servers').update({ invite_code: `Invt${String(serverId).padStart(4, '0')}` }).eq('id', serverId));
        await must(newcomer.client.rpc('join_server_by_invite', { p_invite_code: `Invt${String(serverId).padStart(4, '0')}` }));
      },
    ],
  ])('%s gives the new member a fresh readable epoch and none before it', async (name, joinBy) => {
    const newcomer = await member(`joiner${deviceCount}`);
    const serverId = await newServer(alice, { forward_encryption: true });
    const channelId = await newChannel(serverId);
    const before = await alice.mls.sendChannelMessageWithMls({ senderUserId: alice.userId, serverId, channelId, plaintext: 'before' });
    const epochsBefore = await must(admin.from('channel_key_epochs').select('id').eq('channel_id', channelId));

    await joinBy(serverId, newcomer);

    const { snapshot, epoch } = await expectKeyUnderItsEpoch(channelId);
    expect(epochsBefore.map((e: Row) => e.id), name).not.toContain(epoch.id);
    const visible = await must(newcomer.client.from('channel_key_epochs').select('id').eq('channel_id', channelId));
    expect(visible.map((e: Row) => e.id), name).toEqual([snapshot.snapshot_payload.current_key_epoch_id]);
    // Asking for the step again changes nothing.
    await must(newcomer.client.rpc('handle_server_join_key_access', { p_server_id: serverId, p_new_user_id: newcomer.userId }));
    expect((await snapshotOf(channelId))!.state_version).toBe(snapshot.state_version);

    const welcome = await alice.mls.sendChannelMessageWithMls({ senderUserId: alice.userId, serverId, channelId, plaintext: 'welcome' });
    const fresh = await newcomer.freshDevice();
    expect([await readable(fresh, welcome.row), await readable(fresh, before.row)], name).toEqual(['welcome', null]);
  });
});

describe('the channel list of the selected server', () => {
  it('shows only the server it was loaded for, whatever order the loads answer in, and empties when its last channel goes', async () => {
    const { fetchChannels, getChannelsState } = await import('../../client/channels/channelService');
    // Loaded lists are prepared for encryption in the background; that needs a device, which is not under test.
    (await import('../../client/crypto/channelMls')).configureChannelMls({
      ensureLocalMlsClient: async () => {
        throw new Error('no device in this test');
      },
    });
    const withChannels = await newServer(alice);
    await newChannel(withChannels, 'general');
    const empty = await newServer(alice);
    const names = () => getChannelsState().channels.map((c) => c.name);

    await fetchChannels(withChannels, { client: alice.client });
    expect([getChannelsState().serverId, names()]).toEqual([String(withChannels), ['general']]);

    // Switching: the new server's list (none) shows at once and stays.
    const switching = fetchChannels(empty, { client: alice.client });
    expect([getChannelsState().serverId, names()]).toEqual([String(empty), []]);
    await switching;
    expect(names()).toEqual([]);

    // A load of the previous server that answers after the switch changes nothing.
    let release!: () => void;
    let reached!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const holding = new Promise<void>((resolve) => (reached = resolve));
    alice.before(/^POST \/rest\/v1\/rpc\/get_accessible_server_channels$/, () => (reached(), held));
    const late = fetchChannels(withChannels, { client: alice.client });
    await holding;
    await fetchChannels(empty, { client: alice.client });
    release();
    expect(await late).toEqual([expect.objectContaining({ name: 'general' })]);
    expect([getChannelsState().serverId, names()]).toEqual([String(empty), []]);

    // A failed load of another server never shows the previous one's channels.
    await fetchChannels(withChannels, { client: alice.client });
    alice.before(/^POST \/rest\/v1\/rpc\/get_accessible_server_channels$/, () => new Response('{"message":"down"}', { status: 503 }));
    await fetchChannels(empty, { client: alice.client });
    expect([getChannelsState().serverId, names()]).toEqual([String(empty), []]);

    // Deleting the last channel empties the list.
    await fetchChannels(withChannels, { client: alice.client });
    await must(admin.from('channels').delete().eq('server_id', withChannels));
    await fetchChannels(withChannels, { client: alice.client });
    expect(names()).toEqual([]);
  });
});
