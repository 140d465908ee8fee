import { describe, expect, it } from 'vitest';
import { createHostCryptoDatabaseDriver, type HostInvoke } from './cryptoDatabaseHost';
import { createHostSecureStorage, type SecureBacking, type SecureStorage } from '../runtime/secureStorage';

// Records the host commands the adapters send and answers them as the host would.
function recordingHost(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const calls: [string, Record<string, unknown>][] = [];
  const invoke: HostInvoke = async <T,>(cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    return answer(cmd, args) as T;
  };
  return { calls, invoke };
}

describe('host crypto database driver', () => {
  it('sends statements with JSON parameters and decodes binary columns', async () => {
    const { calls, invoke } = recordingHost((cmd) => {
      if (cmd === 'crypto_db_execute') return { lastInsertRowId: 7, changes: 1 };
      if (cmd === 'crypto_db_query') return [{ id: 7, body: 'x', raw: { $blob: 'AAH/' }, n: null }];
      return cmd === 'crypto_db_open' ? true : null;
    });
    const db = (await createHostCryptoDatabaseDriver(invoke).open('halvane_crypto_u1.db'))!;
    await db.execAsync('PRAGMA journal_mode = WAL;');
    expect(await db.runAsync('INSERT INTO t VALUES (?, ?, ?, ?, ?)', ['a', 1.5, true, null, undefined])).toEqual({
      lastInsertRowId: 7,
      changes: 1,
    });
    expect(await db.getFirstAsync('SELECT * FROM t WHERE id = ?', [7])).toEqual({
      id: 7,
      body: 'x',
      raw: new Uint8Array([0, 1, 255]),
      n: null,
    });
    expect(calls).toEqual([
      ['crypto_db_open', { name: 'halvane_crypto_u1.db' }],
      ['crypto_db_execute_batch', { name: 'halvane_crypto_u1.db', sql: 'PRAGMA journal_mode = WAL;' }],
      ['crypto_db_execute', { name: 'halvane_crypto_u1.db', sql: 'INSERT INTO t VALUES (?, ?, ?, ?, ?)', params: ['a', 1.5, 1, null, null] }],
      ['crypto_db_query', { name: 'halvane_crypto_u1.db', sql: 'SELECT * FROM t WHERE id = ?', params: [7] }],
    ]);
  });

  it('passes host errors on, so the store can fall back', async () => {
    const { invoke } = recordingHost(() => {
      throw new Error('no such table: t');
    });
    await expect(createHostCryptoDatabaseDriver(invoke).open('halvane_crypto_u1.db')).rejects.toThrow('no such table: t');
  });
});

describe('host secure storage', () => {
  it('keeps values in the host and moves what the page still holds there on first read', async () => {
    const hostValues = new Map<string, string>();
    const { calls, invoke } = recordingHost((cmd, args) => {
      const key = args.key as string;
      if (cmd === 'secure_storage_get') return hostValues.get(key) ?? null;
      if (cmd === 'secure_storage_set') hostValues.set(key, args.value as string);
      if (cmd === 'secure_storage_delete') hostValues.delete(key);
      return null;
    });
    const pageValues = new Map([['mls_old_k', 'sealed-old']]);
    const backing: SecureBacking = {
      read: (key) => pageValues.get(key) ?? null,
      write: (key, value) => void pageValues.set(key, value),
      remove: (key) => void pageValues.delete(key),
    };
    const pageStorage: SecureStorage = {
      getSecureValue: async (key) => (pageValues.has(key) ? `opened:${pageValues.get(key)}` : null),
      setSecureValue: async () => {},
      deleteSecureValue: async (key) => void pageValues.delete(key),
    };
    const store = createHostSecureStorage({ invoke, previous: { backing, storage: pageStorage } });

    await store.setSecureValue('mls_dm_mls_client_u1_state', 'record');
    expect(await store.getSecureValue('mls_dm_mls_client_u1_state')).toBe('record');
    expect(await store.getSecureValue('mls_old_k')).toBe('opened:sealed-old');
    expect(hostValues.get('mls_old_k')).toBe('opened:sealed-old');
    expect(pageValues.size).toBe(0);
    expect(await store.getSecureValue('missing')).toBeNull();
    await store.deleteSecureValue('mls_old_k');
    expect(hostValues.has('mls_old_k')).toBe(false);
    expect(calls.filter(([cmd]) => cmd === 'secure_storage_get').length).toBe(3);
  });
});
