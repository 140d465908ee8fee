import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { base64ToBytes } from '../runtime/base64';
import { resetCryptoDatabaseState, setCryptoDatabaseDriver } from './cryptoDatabase';
import { LocalPacketStore, PACKET_KEY_NAME } from './localPacketStore';
import { createMemorySecureStorage } from './memorySecureStorage.testing';
import { SecureVault, messagePacketsVaultNamespace } from './secureVault';
import { createNodeSqliteDriver, type NodeSqliteDriver } from './sqliteWasmNode.testing';

const DB = 'halvane_crypto_owner_1.db';
let driver: NodeSqliteDriver;
let storage: ReturnType<typeof createMemorySecureStorage>;
let store: LocalPacketStore;

const base = { ownerUserId: 'owner-1', sourceTable: 'direct_messages', conversationId: 'dm:a:b', remoteMessageId: '77' } as const;

beforeAll(async () => {
  await createNodeSqliteDriver().raw('warm-up');
});

beforeEach(() => {
  resetCryptoDatabaseState();
  driver = createNodeSqliteDriver();
  setCryptoDatabaseDriver(driver);
  storage = createMemorySecureStorage();
  store = new LocalPacketStore({ secureStorage: storage });
});

afterEach(() => vi.restoreAllMocks());

async function rawRows() {
  return (await driver.raw(DB)).all('SELECT * FROM local_message_packets ORDER BY id', []);
}

async function packetKey(): Promise<CryptoKey> {
  const encoded = await new SecureVault(messagePacketsVaultNamespace('owner-1'), storage).getString(PACKET_KEY_NAME);
  expect(base64ToBytes(encoded!)).toHaveLength(32);
  return crypto.subtle.importKey('raw', base64ToBytes(encoded!) as BufferSource, 'AES-GCM', false, ['decrypt']);
}

describe('LocalPacketStore', () => {
  it('seals "v1" packets bound to the exact additional data and reads them back', async () => {
    const packet = { body: 'hé', n: [1, 2] };
    await store.saveReceivedPacket({ ...base, packet, receivedAt: 1000 });

    const [row] = await rawRows();
    const sealed = String(row.encrypted_packet_base64);
    const [version, iv, data] = sealed.split('.');
    expect(version).toBe('v1');
    expect(base64ToBytes(iv)).toHaveLength(12);
    expect(sealed).not.toContain('hé');
    const plain = await crypto.subtle.decrypt(
      {
        name: 'AES-GCM',
        iv: base64ToBytes(iv) as BufferSource,
        additionalData: new TextEncoder().encode(
          '{"ownerUserId":"owner-1","sourceTable":"direct_messages","conversationId":"dm:a:b","remoteMessageId":"77"}',
        ),
      },
      await packetKey(),
      base64ToBytes(data) as BufferSource,
    );
    expect(new TextDecoder().decode(plain)).toBe(JSON.stringify(packet));

    expect(await store.getPacketByRemoteId('owner-1', 'direct_messages', '77')).toEqual({
      id: row.id,
      ...base,
      packet,
      receivedAt: 1000,
      createdAt: 1000,
      updatedAt: 1000,
    });
    expect(await store.getPacketByRemoteId('owner-1', 'messages', '77')).toBeNull();
  });

  it('uses a packet given as text as it is', async () => {
    await store.saveReceivedPacket({ ...base, packet: '{"b":1,"a":2}' });
    expect((await store.getPacketByRemoteId('owner-1', 'direct_messages', '77'))?.packet).toEqual({ b: 1, a: 2 });
  });

  it('saving the same packet again keeps one row and its first created_at', async () => {
    await store.saveReceivedPacket({ ...base, packet: { v: 1 }, receivedAt: 1000 });
    await store.saveReceivedPacket({ ...base, conversationId: 'dm:a:c', packet: { v: 2 }, receivedAt: 2000 });
    const rows = await rawRows();
    expect(rows).toHaveLength(1);
    expect(rows[0]).toMatchObject({ conversation_id: 'dm:a:c', received_at: 2000, created_at: 1000, updated_at: 2000 });
    expect(await store.getPacketByRemoteId('owner-1', 'direct_messages', '77')).toMatchObject({ packet: { v: 2 } });
  });

  it('reads many remote ids in one query, per table, leaving out the absent ones', async () => {
    for (const id of ['1', '2', '3']) await store.saveReceivedPacket({ ...base, sourceTable: 'messages', remoteMessageId: id, packet: { id } });
    await store.saveReceivedPacket({ ...base, remoteMessageId: '4', packet: { id: '4' } });
    const found = await store.getPacketsByRemoteIds('owner-1', 'messages', ['3', '1', '4', '9', '1']);
    expect([...found.keys()].sort()).toEqual(['1', '3']);
    expect(found.get('3')).toMatchObject({ remoteMessageId: '3', sourceTable: 'messages', packet: { id: '3' } });
    expect((await store.getPacketsByRemoteIds('owner-1', 'messages', [])).size).toBe(0);
  });

  it('lists a conversation newest first, within the limit, for its owner only', async () => {
    const times = [3000, 1000, 5000, 2000];
    for (const [i, receivedAt] of times.entries()) {
      await store.saveReceivedPacket({ ...base, remoteMessageId: `r${i}`, packet: { i }, receivedAt });
    }
    await store.saveReceivedPacket({ ...base, conversationId: 'dm:x:y', remoteMessageId: 'other', packet: {} });
    const all = await store.listConversationPackets('owner-1', 'dm:a:b');
    expect(all.map((p) => p.receivedAt)).toEqual([5000, 3000, 2000, 1000]);
    expect((await store.listConversationPackets('owner-1', 'dm:a:b', 2)).map((p) => p.packet)).toEqual([{ i: 2 }, { i: 0 }]);
    expect(await store.listConversationPackets('owner-2', 'dm:a:b')).toEqual([]);
  });

  it.each([
    ['moved to another conversation', "UPDATE local_message_packets SET conversation_id = 'dm:a:z'", 'dm:a:z'],
    ['given to another remote id', "UPDATE local_message_packets SET remote_message_id = '78'", 'dm:a:b'],
  ])('a packet %s by hand no longer opens', async (_label, tamper, conversationId) => {
    await store.saveReceivedPacket({ ...base, packet: { v: 1 } });
    await store.saveReceivedPacket({ ...base, remoteMessageId: '90', conversationId: 'dm:a:z', packet: { v: 2 } });
    (await driver.raw(DB)).run(`${tamper} WHERE remote_message_id = '77'`, []);
    const remoteId = tamper.includes("'78'") ? '78' : '77';
    await expect(store.getPacketByRemoteId('owner-1', 'direct_messages', remoteId)).rejects.toThrow();
    // The tampered packet fails alone: the rest of its conversation still lists.
    const listed = await store.listConversationPackets('owner-1', conversationId);
    expect(listed.map((p) => p.remoteMessageId)).toEqual(conversationId === 'dm:a:z' ? ['90'] : []);
  });

  it('a packet sealed under a replaced key no longer opens', async () => {
    await store.saveReceivedPacket({ ...base, packet: { v: 1 } });
    await new SecureVault(messagePacketsVaultNamespace('owner-1'), storage).delete(PACKET_KEY_NAME);
    await expect(store.getPacketByRemoteId('owner-1', 'direct_messages', '77')).rejects.toThrow();
  });

  it.each(['v2.AAAA.BBBB', 'v1.AAAA', 'v1..BBBB', 'v1.AAAA.', 'v1.AAAA.BBBB.CCCC', 'plain'])(
    'refuses the stored text %j',
    async (text) => {
      await store.saveReceivedPacket({ ...base, packet: {} });
      (await driver.raw(DB)).run('UPDATE local_message_packets SET encrypted_packet_base64 = ?', [text]);
      await expect(store.getPacketByRemoteId('owner-1', 'direct_messages', '77')).rejects.toThrow(
        'Unsupported local packet encryption format.',
      );
    },
  );

  it('simultaneous first saves agree on one packet key', async () => {
    await Promise.all(
      ['1', '2', '3'].map((id) => store.saveReceivedPacket({ ...base, remoteMessageId: id, packet: { id } })),
    );
    const packets = await store.listConversationPackets('owner-1', 'dm:a:b');
    expect(packets.map((p) => p.packet)).toHaveLength(3);
  });

  it('two tabs creating the packet key at once agree on one key, under the cross-tab lock', async () => {
    // Each tab has its own module state; the lock manager is shared by the profile's tabs.
    const held = new Map<string, Promise<unknown>>();
    vi.stubGlobal('navigator', {
      locks: {
        request: (name: string, _options: unknown, work: () => Promise<unknown>) => {
          const run = (held.get(name) ?? Promise.resolve()).then(work);
          held.set(name, run.catch(() => undefined));
          return run;
        },
      },
    });
    try {
      const tabs: LocalPacketStore[] = [];
      for (let i = 0; i < 2; i++) {
        vi.resetModules();
        (await import('./cryptoDatabase')).setCryptoDatabaseDriver(driver);
        const { LocalPacketStore: Tab } = await import('./localPacketStore');
        tabs.push(new Tab({ secureStorage: storage }));
      }
      await Promise.all(tabs.map((tab, i) => tab.saveReceivedPacket({ ...base, remoteMessageId: `t${i}`, packet: { i } })));
      const found = await store.getPacketsByRemoteIds('owner-1', 'direct_messages', ['t0', 't1']);
      expect([...found.keys()].sort()).toEqual(['t0', 't1']);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('replaces a stored key that can no longer be opened; packets under the old key fail one by one', async () => {
    await store.saveReceivedPacket({ ...base, remoteMessageId: 'old', packet: { v: 'old' } });
    // The sealed entry of another name cannot be opened under this one (its sealing is bound to its name).
    const vault = new SecureVault(messagePacketsVaultNamespace('owner-1'), storage);
    await vault.setString('other', 'x');
    const entry = (name: string) => [...storage.backing.keys()].find((k) => k.endsWith(name))!;
    storage.backing.set(entry(PACKET_KEY_NAME), storage.backing.get(entry('_other'))!);
    await expect(vault.getString(PACKET_KEY_NAME)).rejects.toThrow();

    await store.saveReceivedPacket({ ...base, remoteMessageId: 'new', packet: { v: 'new' } });
    expect((await store.getPacketByRemoteId('owner-1', 'direct_messages', 'new'))!.packet).toEqual({ v: 'new' });
    expect((await store.listConversationPackets('owner-1', 'dm:a:b')).map((p) => p.remoteMessageId)).toEqual(['new']);
  });

  it('fails without the platform cryptography facility', async () => {
    const bare = new LocalPacketStore({ secureStorage: storage, subtle: null });
    const message =
      'WebCrypto SubtleCrypto is unavailable on this client. Local packet encryption requires crypto.subtle support.';
    await expect(bare.saveReceivedPacket({ ...base, packet: {} })).rejects.toThrow(message);
    await store.saveReceivedPacket({ ...base, packet: {} });
    await expect(bare.getPacketByRemoteId('owner-1', 'direct_messages', '77')).rejects.toThrow(message);
  });
});
