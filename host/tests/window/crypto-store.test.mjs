// The encryption layer's storage in the real host: native SQLite databases and the secure value
// storage, both kept in the profile directory across restarts of the host.
import assert from 'node:assert/strict';
import { readFileSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { Session, newProfile, root, waitFor } from './webdriver.mjs';

// The client's own schema script, taken from its source.
const schema = readFileSync(join(root, 'client/crypto/cryptoDatabase.ts'), 'utf8').match(
  /export const CRYPTO_SCHEMA_SQL = `([^`]*)`/,
)[1];

async function withHost(profile, env, body) {
  const s = await Session.start({ profile, keepProfile: true, env });
  try {
    await waitFor('the entry page', () => s.run('return document.readyState === "complete"'));
    return await body(s);
  } finally {
    await s.stop();
  }
}

const ok = (value) => ({ ok: true, value });
// The key file store, whatever keyring this machine has: tests leave nothing behind in a user's keyring.
const fileSecrets = { HALVANE_SECURE_STORAGE: 'file' };
const mode = (path) => statSync(path).mode & 0o777;

// The client's crypto store (its real modules, bundled for the page) on the host's adapters.
async function bundleClientStore() {
  const { build } = await import('vite');
  const out = await build({
    configFile: false,
    logLevel: 'error',
    build: {
      write: false,
      minify: false,
      lib: { entry: join(root, 'host/tests/window/crypto-store-entry.ts'), formats: ['iife'], name: 'HalvaneCryptoStore' },
    },
  });
  return `${out[0].output[0].code}; window.HalvaneCryptoStore = HalvaneCryptoStore;`;
}

test('host commands for crypto databases: WAL, SQLite errors, names kept inside the store', async () => {
  const profile = newProfile();
  const name = 'halvane_crypto_u1.db';
  try {
    await withHost(profile, {}, async (s) => {
      assert.deepEqual(await s.invoke('crypto_db_open', { name }), ok(true));
      assert.deepEqual(await s.invoke('crypto_db_execute_batch', { name, sql: schema }), ok(null));
      assert.deepEqual(await s.invoke('crypto_db_query', { name, sql: 'PRAGMA journal_mode', params: [] }), ok([{ journal_mode: 'wal' }]));
      assert.deepEqual(await s.invoke('crypto_db_query', { name, sql: 'SELECT * FROM nowhere', params: [] }), {
        ok: false,
        value: 'no such table: nowhere',
      });
      assert.deepEqual(await s.invoke('crypto_db_open', { name: '../halvane_crypto_x.db' }), { ok: false, value: 'invalid database name' });
      assert.deepEqual(await s.invoke('crypto_db_close', { name }), ok(null));
    });
    assert.equal(mode(join(profile, 'crypto-store', name)), 0o600);
    assert.equal(mode(join(profile, 'crypto-store')), 0o700);
  } finally {
    rmSync(profile, { recursive: true, force: true });
  }
});

test('the client crypto store writes through the native adapter and reads it back after a restart', async () => {
  const bundle = await bundleClientStore();
  const profile = newProfile();
  const userId = '4d2c-a.b.c';
  const state = { groupId: 'g1', epoch: 3, tree: 'x'.repeat(2000) };
  try {
    const written = await withHost(profile, fileSecrets, async (s) => {
      await s.run(bundle);
      return s.run(
        `const { LocalGroupStore, LocalMessageStore, LocalPacketStore, isCryptoDatabaseMarkedFailed } = window.HalvaneCryptoStore;
         const [userId, state] = a;
         await new LocalGroupStore(userId).saveGroupState(state);
         const id = await new LocalMessageStore(userId).saveMessage({
           conversationId: 'dm:a:1:b:2', remoteMessageId: '77', senderUserId: 'b', senderDeviceId: 2,
           recipientUserId: userId, recipientDeviceId: 1, ciphertextType: 2, ciphertextBody: 'AAEC',
           plaintext: 'héllo ✓', isOutbound: false, createdAt: 1765800000000 });
         await new LocalPacketStore().saveReceivedPacket({ ownerUserId: userId, sourceTable: 'direct_messages',
           conversationId: 'dm:a:b', remoteMessageId: '77', packet: { body: 'sealed at rest' }, receivedAt: 1765800000001 });
         return { id, failed: isCryptoDatabaseMarkedFailed(userId),
                  pageSecrets: Object.keys(localStorage).filter((k) => k.startsWith('halvane.secure.')) };`,
        userId,
        state,
      );
    });
    assert.deepEqual(written, { id: 1, failed: false, pageSecrets: [] });
    assert.equal(mode(join(profile, 'crypto-store', 'halvane_crypto_4d2c_a_b_c.db')), 0o600);

    const read = await withHost(profile, fileSecrets, async (s) => {
      await s.run(bundle);
      return s.run(
        `const { LocalGroupStore, LocalMessageStore, LocalPacketStore, isCryptoDatabaseMarkedFailed } = window.HalvaneCryptoStore;
         const [userId] = a;
         const message = await new LocalMessageStore(userId).getMessageByRemoteId('77');
         const packet = await new LocalPacketStore().getPacketByRemoteId(userId, 'direct_messages', '77');
         return { state: await new LocalGroupStore(userId).getGroupState('g1'), plaintext: message && message.plaintext,
                  packet: packet && packet.packet, failed: isCryptoDatabaseMarkedFailed(userId) };`,
        userId,
      );
    });
    assert.deepEqual(read, { state, plaintext: 'héllo ✓', packet: { body: 'sealed at rest' }, failed: false });
  } finally {
    rmSync(profile, { recursive: true, force: true });
  }
});

test('secure storage keeps values sealed in the profile across a restart', async () => {
  const profile = newProfile();
  const key = 'mls_dm_mls_client_4d2c_state';
  const value = JSON.stringify({ clientId: 'c-1', secret: 'k3y-material-0123456789' });
  try {
    await withHost(profile, fileSecrets, async (s) => {
      assert.deepEqual(await s.invoke('secure_storage_get', { key }), ok(null));
      assert.deepEqual(await s.invoke('secure_storage_set', { key, value }), ok(null));
      assert.deepEqual(await s.invoke('secure_storage_set', { key: 'other', value: 'x' }), ok(null));
      assert.deepEqual(await s.invoke('secure_storage_get', { key }), ok(value));
      assert.equal((await s.invoke('secure_storage_set', { key })).ok, false);
    });
    const dir = join(profile, 'secure-storage');
    assert.equal(mode(join(dir, 'storage.key')), 0o600);
    assert.equal(mode(join(dir, 'values.bin')), 0o600);
    assert.ok(!readFileSync(join(dir, 'values.bin'), 'latin1').includes('k3y-material'));

    await withHost(profile, fileSecrets, async (s) => {
      assert.deepEqual(await s.invoke('secure_storage_get', { key }), ok(value));
      assert.deepEqual(await s.invoke('secure_storage_delete', { key: 'other' }), ok(null));
      assert.deepEqual(await s.invoke('secure_storage_get', { key: 'other' }), ok(null));
    });
  } finally {
    rmSync(profile, { recursive: true, force: true });
  }
});
