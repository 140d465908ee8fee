/// <reference path="../../client/runtime/env.d.ts" />
/// <reference path="../../client/crypto/mlsEngineWasm.d.ts" />
/// <reference path="../../client/crypto/sqliteWasm.d.ts" />
// Direct-message MLS groups end to end: the real wasm engine (one instance per device), the local Backend,
// several users with several devices each; and the Backend's rules for the pair's rows.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { join } from 'node:path';
import type { SupabaseClient } from '@supabase/supabase-js';
import { repoRoot, startBackend, type Backend } from './harness';

vi.mock('@mls-wasm/mls-engine.mjs', async () => import(/* @vite-ignore */ join(repoRoot, 'build/mls-wasm/mls-engine.mjs')));

const { NO_RECIPIENT_DEVICES } = await import('../../client/crypto/directMls');
const { setCryptoDatabaseDriver, resetCryptoDatabaseState } = await import('../../client/crypto/cryptoDatabase');
const { createNodeSqliteDriver } = await import('../../client/crypto/sqliteWasmNode.testing');
const { wasmBuilt: built, wasmDir } = await import('./mlsDevices');
const { dmDevice } = await import('./dmDevices');
type DmDevice = Awaited<ReturnType<typeof dmDevice>>;

if (!built) console.warn(`direct-message MLS suite SKIPPED: ${wasmDir} is not built (run scripts/build.sh)`);

type Row = Record<string, any>;
const password = 'Pass-word-123!';
let backend: Backend;
let admin: SupabaseClient;

async function must<T>(query: PromiseLike<{ data: T; error: any }>): Promise<NonNullable<T>> {
  const { data, error } = await query;
  if (error) throw error;
  return data as NonNullable<T>;
}

async function user(name: string) {
  const { id, client } = await backend.signedInUser(`${name}@example.com`, password, { username: name, display_name: name });
  return { id, client };
}

const pair = (a: string, b: string) => (a < b ? [a, b] : [b, a]);

async function pairGroups(a: string, b: string, activeOnly = true): Promise<Row[]> {
  const [x, y] = pair(a, b);
  let q = admin.from('mls_groups').select('*').eq('dm_user_a', x).eq('dm_user_b', y);
  if (activeOnly) q = q.eq('is_active', true);
  return must(q.order('created_at'));
}

const read = (device: DmDevice, row: Row, remoteUserId: string) =>
  device.dm.resolveDirectMessagePlaintext({ ownerUserId: device.userId, remoteUserId, row });

beforeAll(async () => {
  resetCryptoDatabaseState();
  setCryptoDatabaseDriver(createNodeSqliteDriver());
  backend = await startBackend({ extraMigrations: [join(repoRoot, 'backend/tests/fixtures/9400_friendships_fixture.sql')] });
  admin = backend.client({ serviceRole: true });
});

afterAll(async () => {
  await backend?.stop();
});

describe.skipIf(!built)('direct-message MLS groups', () => {
  let alice: Awaited<ReturnType<typeof user>>;
  let bob: Awaited<ReturnType<typeof user>>;
  let a1: DmDevice;
  let a2: DmDevice;
  let b1: DmDevice;
  let b2: DmDevice;
  let first: Row;

  beforeAll(async () => {
    alice = await user('alice');
    bob = await user('bob');
    a1 = await dmDevice(alice.id, alice.client, 'a1');
    a2 = await dmDevice(alice.id, alice.client, 'a2');
    b1 = await dmDevice(bob.id, bob.client, 'b1');
    await a2.publish();
    await b1.publish();
  });

  it('refuses a recipient without a published key package and inserts nothing', async () => {
    const carol = await user('carol');
    await dmDevice(carol.id, carol.client, 'c1'); // registered, never published
    await expect(a1.dm.sendDirectMessageWithMls({ senderUserId: alice.id, recipientUserId: carol.id, plaintext: 'hi' })).rejects.toThrow(
      NO_RECIPIENT_DEVICES,
    );
    expect(await pairGroups(alice.id, carol.id, false)).toHaveLength(0);
    expect(await must(admin.from('direct_messages').select('id').eq('recipient_id', carol.id))).toHaveLength(0);
  });

  it('creates one group on the first message: this device at leaf 0, the recipient devices, then the own other devices', async () => {
    const reply = { mode: 'reply', message_id: '7', preview_text: 'earlier' };
    const sent = await a1.dm.sendDirectMessageWithMls({ senderUserId: alice.id, recipientUserId: bob.id, plaintext: 'hello bob', replyMeta: reply });
    first = sent.row;
    const [group] = await pairGroups(alice.id, bob.id);
    expect(group).toMatchObject({ conversation_kind: 'dm', creator_device_id: a1.devicePk, current_epoch: 1 });
    const members = await must(admin.from('mls_group_members').select('*').eq('mls_group_id', group.id).order('leaf_index'));
    expect(members.map((m: Row) => [m.user_device_id, m.leaf_index, m.credential_identity])).toEqual([
      [a1.devicePk, 0, a1.identity],
      [b1.devicePk, 1, b1.identity],
      [a2.devicePk, 2, a2.identity],
    ]);
    const commits = await must(admin.from('mls_commits').select('*').eq('mls_group_id', group.id));
    expect(commits).toHaveLength(1);
    expect(commits[0]).toMatchObject({ commit_type: 'create', commit_message: '{"kind":"create"}', epoch: 1 });
    expect(JSON.parse(commits[0].welcome_message).welcome).toEqual(expect.any(String));
    expect(first).toMatchObject({
      sender_id: alice.id,
      recipient_id: bob.id,
      sender_device_id: a1.devicePk,
      recipient_device_id: b1.devicePk,
      mls_group_id: group.id,
      ciphertext: 'You should not be seeing this message client-side',
      mls_message_type: 'application',
      mls_wire_format: 'private_message',
      mls_content_type: 'application',
      mls_authenticated_data: { reply_meta: reply },
    });
    // The reply metadata travels beside the message, not inside it.
    expect(await read(b1, first, alice.id)).toBe('hello bob');
  });

  it('answers own messages of this device from the local copy, decrypts those of the other device, and decrypts a row once', async () => {
    const a1Engine = vi.spyOn(a1.engine, 'processIncomingMessage');
    expect(await read(a1, first, bob.id)).toBe('hello bob');
    expect(a1Engine).not.toHaveBeenCalled();

    expect(await read(a2, first, bob.id)).toBe('hello bob');
    const b1Engine = vi.spyOn(b1.engine, 'processIncomingMessage');
    expect(await read(b1, first, alice.id)).toBe('hello bob');
    expect(b1Engine).not.toHaveBeenCalled();

    const answer = await b1.dm.sendDirectMessageWithMls({ senderUserId: bob.id, recipientUserId: alice.id, plaintext: 'hi alice' });
    expect(await read(a1, answer.row, bob.id)).toBe('hi alice');
    expect(await read(a2, answer.row, bob.id)).toBe('hi alice');

    // A page's copies, read in one query, answer without the engine; a copy missing from a read made before the
    // row was opened is asked for again, so the row never reaches the engine twice.
    a1Engine.mockClear();
    const copies = await a1.dm.readLocalCopies(alice.id, [first, answer.row]);
    expect([...copies.keys()].sort()).toEqual([String(first.id), String(answer.row.id)].sort());
    for (const [row, text] of [[first, 'hello bob'], [answer.row, 'hi alice']] as const) {
      for (const local of [copies.get(String(row.id)), null]) {
        expect(await a1.dm.resolveDirectMessagePlaintext({ ownerUserId: alice.id, remoteUserId: bob.id, row, local })).toBe(text);
      }
    }
    expect(a1Engine).not.toHaveBeenCalled();
  });

  it('gives both sides the same group for voice, with the same exported secret', async () => {
    const mine = await a1.dm.prepareDmVoiceMlsContext({ localUserId: alice.id, remoteUserId: bob.id });
    const theirs = await b1.dm.prepareDmVoiceMlsContext({ localUserId: bob.id, remoteUserId: alice.id });
    const [group] = await pairGroups(alice.id, bob.id);
    expect(mine.groupId).toBe(group.group_identifier);
    expect(theirs.groupId).toBe(group.group_identifier);
    const secret = (device: DmDevice, clientId: string) =>
      device.engine.exportGroupSecret({ clientId, groupId: group.group_identifier, label: 'halvane-sframe-v1', context: '', length: 32 });
    expect((await secret(a1, mine.clientId)).secret).toBe((await secret(b1, theirs.clientId)).secret);
  });

  it('edits a message in place: the row is stamped edited, the other devices open the new text', async () => {
    const sent = await a1.dm.sendDirectMessageWithMls({ senderUserId: alice.id, recipientUserId: bob.id, plaintext: 'typo' });
    expect(await read(b1, sent.row, alice.id)).toBe('typo');
    const edited = await a1.dm.updateDirectMessageWithMls({ senderUserId: alice.id, recipientUserId: bob.id, messageId: sent.row.id, plaintext: 'fixed' });
    expect(edited.row).toMatchObject({ id: sent.row.id, mls_authenticated_data: null, edited_at: expect.any(String) });
    expect(await read(b1, edited.row, alice.id)).toBe('fixed');
    expect(await read(a2, edited.row, bob.id)).toBe('fixed');
    expect(await read(a1, edited.row, bob.id)).toBe('fixed');
    // Only the sender edits.
    const { data } = await bob.client.from('direct_messages').update({ mls_message: { message: 'AA==' } }).eq('id', sent.row.id).select('id');
    expect(data).toEqual([]);
  });

  it('adds a device registered later to the same group; the older devices process the add commit', async () => {
    b2 = await dmDevice(bob.id, bob.client, 'b2');
    await b2.publish();
    const [before] = await pairGroups(alice.id, bob.id);
    const sent = await a1.dm.sendDirectMessageWithMls({ senderUserId: alice.id, recipientUserId: bob.id, plaintext: 'for both of your devices' });
    const groups = await pairGroups(alice.id, bob.id);
    expect(groups.map((g) => g.id)).toEqual([before.id]);
    expect(groups[0].current_epoch).toBe(2);
    const add = await must(admin.from('mls_commits').select('*').eq('mls_group_id', before.id).eq('commit_type', 'add'));
    expect(add).toHaveLength(1);
    expect(add[0]).toMatchObject({ epoch: 2, sender_device_id: a1.devicePk });
    expect(await must(admin.from('mls_group_members').select('joined_at_epoch, added_by_device_id').eq('user_device_id', b2.devicePk))).toEqual([
      { joined_at_epoch: 2, added_by_device_id: a1.devicePk },
    ]);
    expect(await read(b2, sent.row, alice.id)).toBe('for both of your devices');
    expect(await read(b1, sent.row, alice.id)).toBe('for both of your devices');
    expect(await read(a2, sent.row, bob.id)).toBe('for both of your devices');
    // The new device writes back into the same group.
    const back = await b2.dm.sendDirectMessageWithMls({ senderUserId: bob.id, recipientUserId: alice.id, plaintext: 'from the new device' });
    expect(back.row.mls_group_id).toBe(before.id);
    expect(await read(a1, back.row, bob.id)).toBe('from the new device');
    // Its spent key package was replaced by a fresh one.
    expect(await must(admin.from('mls_key_packages').select('id').eq('user_device_id', b2.devicePk).eq('is_consumed', false))).toHaveLength(1);
  });

  it('lets two devices repair at once without forking the epoch', async () => {
    const b3 = await dmDevice(bob.id, bob.client, 'b3');
    await b3.publish();
    const [group] = await pairGroups(alice.id, bob.id);
    const [x, y] = await Promise.all([
      a1.dm.sendDirectMessageWithMls({ senderUserId: alice.id, recipientUserId: bob.id, plaintext: 'race one' }),
      a2.dm.sendDirectMessageWithMls({ senderUserId: alice.id, recipientUserId: bob.id, plaintext: 'race two' }),
    ]);
    const adds = await must(admin.from('mls_commits').select('epoch, commit_type').eq('mls_group_id', group.id).eq('commit_type', 'add').order('epoch'));
    expect(adds).toHaveLength(2);
    const [after] = await pairGroups(alice.id, bob.id);
    expect(after.id).toBe(group.id);
    expect(x.row.mls_epoch).toBe(after.current_epoch);
    expect(y.row.mls_epoch).toBe(after.current_epoch);
    for (const row of [x.row, y.row]) {
      expect(await read(b3, row, alice.id)).toMatch(/^race /);
      expect(await read(b1, row, alice.id)).toMatch(/^race /);
    }
  });

  it('removes a revoked device at the next send: it reads nothing new, the others do', async () => {
    await must(bob.client.rpc('revoke_my_device', { p_user_device_id: b2.devicePk }));
    const [group] = await pairGroups(alice.id, bob.id);
    const sent = await a1.dm.sendDirectMessageWithMls({ senderUserId: alice.id, recipientUserId: bob.id, plaintext: 'not for the stolen device' });
    const removes = await must(admin.from('mls_commits').select('epoch').eq('mls_group_id', group.id).eq('commit_type', 'remove'));
    expect(removes).toHaveLength(1);
    expect(await must(admin.from('mls_group_members').select('membership_status').eq('user_device_id', b2.devicePk))).toEqual([
      { membership_status: 'removed' },
    ]);
    await expect(read(b2, sent.row, alice.id)).rejects.toThrow();
    expect(await read(b1, sent.row, alice.id)).toBe('not for the stolen device');
    expect(await read(a2, sent.row, bob.id)).toBe('not for the stolen device');
  });

  it('refuses rows whose author is not the MLS sender, and handshake messages posing as rows', async () => {
    const original = await a1.dm.sendDirectMessageWithMls({ senderUserId: alice.id, recipientUserId: bob.id, plaintext: 'only from alice' });
    // Bob copies Alice's message into a row of his own: Alice's other device must not show it as Bob's.
    const copied = await must(
      bob.client
        .from('direct_messages')
        .insert({ ...original.row, id: undefined, created_at: undefined, edited_at: undefined, sender_id: bob.id, recipient_id: alice.id, sender_device_id: b1.devicePk, recipient_device_id: a2.devicePk })
        .select('*')
        .single(),
    );
    await expect(read(a2, copied, bob.id)).rejects.toThrow(/another user/);
    const [add] = await must(admin.from('mls_commits').select('commit_message').eq('commit_type', 'add').limit(1));
    const smuggled = await must(
      bob.client
        .from('direct_messages')
        .insert({ ...copied, id: undefined, created_at: undefined, edited_at: undefined, mls_message: { message: add.commit_message } })
        .select('*')
        .single(),
    );
    const engine = vi.spyOn(a2.engine, 'processIncomingMessage');
    await expect(read(a2, smuggled, bob.id)).rejects.toThrow(/not an application message/);
    expect(engine).not.toHaveBeenCalled();
    expect(await read(a2, original.row, bob.id)).toBe('only from alice');
  });

  it('moves a pair on to a fresh group when a new device writes before anyone added it', async () => {
    const gina = await user('gina');
    const hal = await user('hal');
    const g1 = await dmDevice(gina.id, gina.client, 'g1');
    const h1 = await dmDevice(hal.id, hal.client, 'h1');
    await h1.publish();
    const opening = await g1.dm.sendDirectMessageWithMls({ senderUserId: gina.id, recipientUserId: hal.id, plaintext: 'opening' });
    const h2 = await dmDevice(hal.id, hal.client, 'h2');
    const fresh = await h2.dm.sendDirectMessageWithMls({ senderUserId: hal.id, recipientUserId: gina.id, plaintext: 'from a new device' });
    expect(h2.logs).toContain(`[MLS] Existing DM group could not be rejoined, creating a fresh DM session ${JSON.stringify(opening.row.mls_group_id ? (await pairGroups(gina.id, hal.id, false))[0].group_identifier : '')}`);
    const groups = await pairGroups(gina.id, hal.id, false);
    expect(groups.map((g) => g.is_active)).toEqual([false, true]);
    expect(fresh.row.mls_group_id).toBe(groups[1].id);
    expect(await read(g1, fresh.row, hal.id)).toBe('from a new device');
    expect(await read(h1, opening.row, gina.id)).toBe('opening');
  });

  it('moves on to a fresh group when the other side records a commit nobody can process', async () => {
    const ivy = await user('ivy');
    const jack = await user('jack');
    const i1 = await dmDevice(ivy.id, ivy.client, 'i1');
    const j1 = await dmDevice(jack.id, jack.client, 'j1');
    await j1.publish();
    const opening = await i1.dm.sendDirectMessageWithMls({ senderUserId: ivy.id, recipientUserId: jack.id, plaintext: 'opening' });
    const [group] = await pairGroups(ivy.id, jack.id);
    await must(
      jack.client.from('mls_commits').insert({
        mls_group_id: group.id, epoch: group.current_epoch + 1, sender_device_id: j1.devicePk, commit_type: 'add', commit_message: 'AAECAwQ=',
      }),
    );
    const next = await i1.dm.sendDirectMessageWithMls({ senderUserId: ivy.id, recipientUserId: jack.id, plaintext: 'still talking' });
    const groups = await pairGroups(ivy.id, jack.id, false);
    expect(groups.map((g) => g.is_active)).toEqual([false, true]);
    expect(next.row.mls_group_id).toBe(groups[1].id);
    expect(await read(j1, next.row, ivy.id)).toBe('still talking');
    // Both groups welcomed the same key package and the engine spends it on the first join: a message of the
    // replaced group that this device never opened stays unavailable.
    await expect(read(j1, opening.row, ivy.id)).rejects.toThrow(/NoMatchingKeyPackage/);
  });

  it('settles a creation race on the oldest group', async () => {
    const erin = await user('erin');
    const fred = await user('fred');
    const e1 = await dmDevice(erin.id, erin.client, 'e1');
    const f1 = await dmDevice(fred.id, fred.client, 'f1');
    await e1.publish();
    await f1.publish();
    const [fromErin, fromFred] = await Promise.all([
      e1.dm.sendDirectMessageWithMls({ senderUserId: erin.id, recipientUserId: fred.id, plaintext: 'erin first' }),
      f1.dm.sendDirectMessageWithMls({ senderUserId: fred.id, recipientUserId: erin.id, plaintext: 'fred first' }),
    ]);
    const active = await pairGroups(erin.id, fred.id);
    expect(active).toHaveLength(1);
    expect(fromErin.row.mls_group_id).toBe(active[0].id);
    expect(fromFred.row.mls_group_id).toBe(active[0].id);
    expect(await read(f1, fromErin.row, erin.id)).toBe('erin first');
    expect(await read(e1, fromFred.row, fred.id)).toBe('fred first');
  });

  describe('Backend rules', () => {
    let mallory: Awaited<ReturnType<typeof user>>;
    let group: Row;
    beforeAll(async () => {
      mallory = await user('mallory');
      [group] = await pairGroups(alice.id, bob.id);
    });

    it('hides every row of the pair from a third user', async () => {
      for (const table of ['mls_groups', 'mls_group_members', 'mls_commits']) {
        const column = table === 'mls_groups' ? 'id' : 'mls_group_id';
        expect(await must(mallory.client.from(table).select('*').eq(column, group.id))).toEqual([]);
      }
      expect(await must(mallory.client.from('direct_messages').select('*').eq('mls_group_id', group.id))).toEqual([]);
      expect(await must(mallory.client.rpc('get_dm_message_history', { p_other_user_id: bob.id }))).toEqual([]);
      const mal = await dmDevice(mallory.id, mallory.client, 'm1');
      const intrude = await mallory.client.from('direct_messages').insert({
        sender_id: mallory.id, recipient_id: bob.id, sender_device_id: mal.devicePk, mls_group_id: group.id, mls_message: { message: 'x' },
      });
      expect(intrude.error).not.toBeNull();
      const commit = await mallory.client.from('mls_commits').insert({ mls_group_id: group.id, epoch: group.current_epoch + 1, sender_device_id: mal.devicePk, commit_type: 'add', commit_message: 'AAAA' });
      expect(commit.error).not.toBeNull();
    });

    it('lets a sender write only as themself from an active device of theirs', async () => {
      const base = { recipient_id: alice.id, mls_group_id: group.id, mls_message: { message: 'x' } };
      const cases: Array<[string, Row]> = [
        ['as the other user', { ...base, sender_id: alice.id, recipient_id: bob.id, sender_device_id: b1.devicePk }],
        ['from the other user\'s device', { ...base, sender_id: bob.id, sender_device_id: a1.devicePk }],
        ['from a revoked device', { ...base, sender_id: bob.id, sender_device_id: b2.devicePk }],
        ['to a device of someone else', { ...base, sender_id: bob.id, sender_device_id: b1.devicePk, recipient_device_id: b1.devicePk }],
      ];
      for (const [label, row] of cases) {
        const { error } = await bob.client.from('direct_messages').insert(row);
        expect(error, label).not.toBeNull();
      }
      const ok = await bob.client.from('direct_messages').insert({ ...base, sender_id: bob.id, sender_device_id: b1.devicePk }).select('id').single();
      expect(ok.error).toBeNull();
      await must(bob.client.from('direct_messages').delete().eq('id', ok.data!.id));
    });

    it('refuses a stale commit and an epoch moved without a commit', async () => {
      const [now] = await pairGroups(alice.id, bob.id);
      const stale = await bob.client.from('mls_commits').insert({
        mls_group_id: now.id, epoch: now.current_epoch, sender_device_id: b1.devicePk, commit_type: 'add', commit_message: 'AAAA',
      });
      expect(stale.error?.code).toBe('40001');
      const moved = await bob.client.from('mls_groups').update({ current_epoch: now.current_epoch + 5 }).eq('id', now.id);
      expect(moved.error).not.toBeNull();
      const [unchanged] = await pairGroups(alice.id, bob.id);
      expect(unchanged.current_epoch).toBe(now.current_epoch);
    });

    it('stops a blocked user from writing to the blocker', async () => {
      await must(admin.from('friendships').insert({ requester_id: alice.id, recipient_id: bob.id, status: 'blocked' }));
      try {
        // Nobody else learns about the block.
        expect(await must(mallory.client.rpc('dm_write_blocked', { p_sender: bob.id, p_recipient: alice.id }))).toBe(false);
        await expect(b1.dm.sendDirectMessageWithMls({ senderUserId: bob.id, recipientUserId: alice.id, plaintext: 'let me in' })).rejects.toThrow();
        const fromAlice = await a1.dm.sendDirectMessageWithMls({ senderUserId: alice.id, recipientUserId: bob.id, plaintext: 'I can still write' });
        expect(fromAlice.row.id).toBeTruthy();
      } finally {
        await must(admin.from('friendships').delete().eq('requester_id', alice.id).eq('recipient_id', bob.id));
      }
    });
  });

  describe('conversation privacy', () => {
    it('is off by default, and when on answers a cutoff per device', async () => {
      const off = await must(bob.client.rpc('get_dm_conversation_privacy', { p_peer_id: alice.id, p_device_id: null }));
      expect(off).toEqual([{ forward_encryption: false, history_visible_from: null, forward_enabled_at: null }]);

      const saved = (await must(bob.client.rpc('set_dm_conversation_privacy', { p_peer_id: alice.id, p_forward_encryption: true })))[0];
      expect(saved.forward_encryption).toBe(true);
      expect(saved.history_visible_from).toBe(saved.forward_enabled_at);

      const ask = async (device: number | null) =>
        (await must(bob.client.rpc('get_dm_conversation_privacy', { p_peer_id: alice.id, p_device_id: device })))[0];
      expect((await ask(null)).history_visible_from).toBe(saved.forward_enabled_at);
      const memberships = await must(admin.from('mls_group_members').select('user_device_id, created_at').in('user_device_id', [b1.devicePk, b2.devicePk]));
      const joinedAt = (pk: number) => Date.parse(memberships.find((m: Row) => m.user_device_id === pk)!.created_at);
      expect(Date.parse((await ask(b1.devicePk)).history_visible_from)).toBe(joinedAt(b1.devicePk));
      expect(Date.parse((await ask(b2.devicePk)).history_visible_from)).toBe(joinedAt(b2.devicePk));
      expect(joinedAt(b2.devicePk)).toBeGreaterThan(joinedAt(b1.devicePk));
      // Another user's device is no answer about this user's history.
      expect((await ask(a1.devicePk)).history_visible_from).toBe(saved.forward_enabled_at);
      // The setting is Bob's alone.
      expect((await must(alice.client.rpc('get_dm_conversation_privacy', { p_peer_id: bob.id, p_device_id: a1.devicePk })))[0].forward_encryption).toBe(false);

      const offAgain = (await must(bob.client.rpc('set_dm_conversation_privacy', { p_peer_id: alice.id, p_forward_encryption: false })))[0];
      expect(offAgain).toEqual({ forward_encryption: false, history_visible_from: null, forward_enabled_at: null });
      const bad = await bob.client.rpc('set_dm_conversation_privacy', { p_peer_id: bob.id, p_forward_encryption: true });
      expect(bad.error).not.toBeNull();
    });
  });
});
