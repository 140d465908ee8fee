// The encryption layer's storage in the real host: native SQLite databases and the secure value
// storage, both kept in the profile directory across restarts of the host.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { Session, bundleEntry, newProfile, root, waitFor } from './devtools.mjs';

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
const bundleClientStore = () => bundleEntry('host/tests/window/crypto-store-entry.ts', 'HalvaneCryptoStore');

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
        `const { LocalGroupStore, LocalMessageStore, LocalPacketStore, isCryptoDatabaseMarkedFailed, runBatchedAsync } =
           window.HalvaneCryptoStore;
         const [userId, state] = a;
         await new LocalGroupStore(userId).saveGroupState(state);
         // One batch, one transaction over the native connection.
         const prekey = 'INSERT INTO local_prekeys (id, record_base64, created_at) VALUES (?, ?, 1)';
         await Promise.all([runBatchedAsync(userId, prekey, [1, 'AA==']), runBatchedAsync(userId, prekey, [2, 'AQ=='])]);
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
        `const { LocalGroupStore, LocalMessageStore, LocalPacketStore, isCryptoDatabaseMarkedFailed, getAllAsync } =
           window.HalvaneCryptoStore;
         const [userId] = a;
         const message = await new LocalMessageStore(userId).getMessageByRemoteId('77');
         const packet = await new LocalPacketStore().getPacketByRemoteId(userId, 'direct_messages', '77');
         return { state: await new LocalGroupStore(userId).getGroupState('g1'), plaintext: message && message.plaintext,
                  packet: packet && packet.packet, failed: isCryptoDatabaseMarkedFailed(userId),
                  prekeys: await getAllAsync(userId, 'SELECT id FROM local_prekeys ORDER BY id') };`,
        userId,
      );
    });
    assert.deepEqual(read, {
      state,
      plaintext: 'héllo ✓',
      packet: { body: 'sealed at rest' },
      failed: false,
      prekeys: [{ id: 1 }, { id: 2 }],
    });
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

// A private session bus with an unlocked Secret Service keyring (gnome-keyring), stopped by `stop`.
async function startKeyring() {
  const dir = mkdtempSync(join(tmpdir(), 'halvane-keyring-'));
  chmodSync(dir, 0o700);
  const children = [];
  const stop = async () => {
    for (const child of children.reverse()) {
      child.kill();
      await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once('exit', r)));
    }
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    children.push(bus);
    const address = await new Promise((resolve, reject) => {
      let out = '';
      bus.stdout.on('data', (d) => {
        out += d;
        if (out.includes('\n')) resolve(out.split('\n')[0]);
      });
      bus.once('exit', () => reject(new Error('dbus-daemon exited')));
    });
    const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: dir, XDG_DATA_HOME: join(dir, 'data'), HOME: dir };
    const keyring = spawn('gnome-keyring-daemon', ['--unlock', '--components=secrets', '--foreground'], {
      env,
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    children.push(keyring);
    keyring.stdin.end('keyring-test-password');
    await waitFor('the keyring on the bus', () => {
      const r = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/',
        'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env, encoding: 'utf8' });
      return r.stdout.includes('boolean true');
    }, 15000, 100);
    return { env: { DBUS_SESSION_BUS_ADDRESS: address }, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

test('with a keyring, secure storage lives there and takes over the key file values', async () => {
  const profile = newProfile();
  const keyring = await startKeyring();
  const get = async (s, key) => (await s.invoke('secure_storage_get', { key })).value;
  try {
    await withHost(profile, fileSecrets, (s) => s.invoke('secure_storage_set', { key: 'mls_old', value: 'from-file' }));
    await withHost(profile, keyring.env, async (s) => {
      assert.equal(await get(s, 'mls_old'), 'from-file');
      assert.deepEqual(await s.invoke('secure_storage_set', { key: 'mls_new', value: 'in-keyring' }), ok(null));
    });
    // The key file store no longer holds the moved value, and never saw the new one.
    await withHost(profile, fileSecrets, async (s) => {
      assert.equal(await get(s, 'mls_old'), null);
      assert.equal(await get(s, 'mls_new'), null);
    });
    await withHost(profile, keyring.env, async (s) => {
      assert.equal(await get(s, 'mls_old'), 'from-file');
      assert.equal(await get(s, 'mls_new'), 'in-keyring');
      assert.deepEqual(await s.invoke('secure_storage_delete', { key: 'mls_new' }), ok(null));
      assert.equal(await get(s, 'mls_new'), null);
    });
    // Another profile has its own entries in the same keyring.
    const other = newProfile();
    try {
      await withHost(other, keyring.env, async (s) => assert.equal(await get(s, 'mls_old'), null));
    } finally {
      rmSync(other, { recursive: true, force: true });
    }
  } finally {
    await keyring.stop();
    rmSync(profile, { recursive: true, force: true });
  }
});
