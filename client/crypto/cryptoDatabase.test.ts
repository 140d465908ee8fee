import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  CRYPTO_SCHEMA_SQL,
  getAllAsync,
  getCryptoDatabaseAsync,
  getCryptoDatabaseName,
  getFirstAsync,
  isCryptoDatabaseMarkedFailed,
  resetCryptoDatabaseState,
  runAsync,
  runBatchedAsync,
  setCryptoDatabaseDriver,
  type CryptoDatabaseConnection,
  type CryptoDatabaseDriver,
} from './cryptoDatabase';
import { createNodeSqliteDriver, type NodeSqliteDriver } from './sqliteWasmNode.testing';

let driver: NodeSqliteDriver;

beforeAll(async () => {
  await createNodeSqliteDriver().raw('warm-up');
});

beforeEach(() => {
  resetCryptoDatabaseState();
  driver = createNodeSqliteDriver();
  setCryptoDatabaseDriver(driver);
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('database file name', () => {
  it.each([
    ['a-b.c', 'halvane_crypto_a_b_c.db'],
    ['Ab9', 'halvane_crypto_Ab9.db'],
    ['0f8e6a1c-2b3d-4e5f-8a9b-0c1d2e3f4a5b', 'halvane_crypto_0f8e6a1c_2b3d_4e5f_8a9b_0c1d2e3f4a5b.db'],
    ['../x y/ü', 'halvane_crypto____x_y__.db'],
  ])('%s gives %s', (userId, name) => {
    expect(getCryptoDatabaseName(userId)).toBe(name);
  });

  it.each(['', 'undefined'])('refuses the user id %j', async (userId) => {
    expect(() => getCryptoDatabaseName(userId)).toThrow('No valid User ID provided.');
    await expect(getCryptoDatabaseAsync(userId)).rejects.toThrow('No valid User ID provided.');
  });

  it.each([
    ['runAsync', () => runAsync('', 'SELECT 1')],
    ['getFirstAsync', () => getFirstAsync('', 'SELECT 1')],
    ['getAllAsync', () => getAllAsync('', 'SELECT 1')],
    ['runBatchedAsync', () => runBatchedAsync('', 'SELECT 1')],
  ])('%s requires a user id', async (operation, call) => {
    await expect(call()).rejects.toThrow(`userId is required for ${operation}`);
  });
});

describe('schema', () => {
  it('switches to write-ahead logging first and creates every table', async () => {
    expect(CRYPTO_SCHEMA_SQL.trim().startsWith('PRAGMA journal_mode = WAL;')).toBe(true);
    const tables = await getAllAsync<{ name: string }>('u1', "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    expect(tables.map((t) => t.name).filter((n) => !n.startsWith('sqlite_'))).toEqual([
      'encrypted_messages',
      'local_identities',
      'local_kyber_prekeys',
      'local_message_packets',
      'local_prekeys',
      'local_sessions',
      'local_signed_prekeys',
      'mls_group_states',
    ]);
    const indexes = await getAllAsync<{ name: string }>('u1', "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    expect(indexes.map((i) => i.name)).toEqual([
      'encrypted_messages_conversation_created_idx',
      'encrypted_messages_remote_message_idx',
      'local_message_packets_owner_conversation_idx',
    ]);
  });

  it('runs again over an existing database and keeps its rows', async () => {
    await runAsync('u1', 'INSERT INTO local_prekeys (id, record_base64, created_at) VALUES (?, ?, ?)', [7, 'AA==', 1]);
    resetCryptoDatabaseState();
    expect(await getFirstAsync('u1', 'SELECT id FROM local_prekeys')).toEqual({ id: 7 });
    expect(driver.opened).toEqual(['halvane_crypto_u1.db', 'halvane_crypto_u1.db']);
  });

  it('opens once per user even for simultaneous first calls, and once per user name', async () => {
    await Promise.all([getFirstAsync('u1', 'SELECT 1'), getAllAsync('u1', 'SELECT 1'), runAsync('u2', 'SELECT 1')]);
    expect(driver.opened).toEqual(['halvane_crypto_u1.db', 'halvane_crypto_u2.db']);
  });

  it('reports ids and change counts of statements', async () => {
    const sql = 'INSERT INTO local_prekeys (id, record_base64, created_at) VALUES (?, ?, ?)';
    expect(await runAsync('u1', sql, [3, 'AA==', 1])).toEqual({ lastInsertRowId: 3, changes: 1 });
    expect(await runAsync('u1', 'UPDATE local_prekeys SET created_at = ?', [2])).toEqual({ lastInsertRowId: 3, changes: 1 });
  });
});

describe('queue', () => {
  function slowDriver(log: string[]): CryptoDatabaseDriver {
    const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));
    return {
      async open(): Promise<CryptoDatabaseConnection> {
        return {
          async execAsync() {},
          async runAsync(sql) {
            await wait(Number(sql.split(' ')[1]));
            if (sql.includes('fail')) throw new Error('boom');
            log.push(sql);
            return { lastInsertRowId: 1, changes: 1 };
          },
          async getFirstAsync(sql) {
            await wait(Number(sql.split(' ')[1]));
            log.push(sql);
            return null;
          },
          async getAllAsync() {
            return [];
          },
        };
      },
    };
  }

  it('runs the work of all users one at a time in request order, past a failing item', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const log: string[] = [];
    setCryptoDatabaseDriver(slowDriver(log));
    await Promise.all([
      runAsync('a', 'A 30'),
      getFirstAsync('b', 'B 1'),
      runAsync('c', 'C 15 fail'),
      runAsync('a', 'D 0'),
      getFirstAsync('b', 'E 5'),
    ]);
    expect(log).toEqual(['A 30', 'B 1', 'D 0', 'E 5']);
  });

  it('runs batched writes that arrive while their batch waits in one transaction, in order', async () => {
    const log: string[] = [];
    setCryptoDatabaseDriver(slowDriver(log));
    await Promise.all([
      runAsync('a', 'A 20'),
      runBatchedAsync('b', 'W1 0'),
      getFirstAsync('b', 'R 0'),
      runBatchedAsync('b', 'W2 0'),
    ]);
    // A later write joins its waiting batch, so it lands before the read enqueued between the two.
    expect(log).toEqual(['A 20', 'BEGIN', 'W1 0', 'W2 0', 'COMMIT', 'R 0']);
    log.length = 0;
    await runBatchedAsync('b', 'W3 0');
    expect(log).toEqual(['W3 0']);
  });
});

describe('fallback to the do-nothing store', () => {
  it('after one failed statement answers nothing for that user until restart', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await runAsync('u1', 'INSERT INTO local_prekeys (id, record_base64, created_at) VALUES (1, ?, 1)', ['AA==']);
    expect(await runAsync('u1', 'INSERT INTO no_such_table VALUES (1)')).toEqual({ lastInsertRowId: 0, changes: 0 });
    expect(warn).toHaveBeenCalledWith('[Storage] Query failed, triggering mock fallback:', expect.any(Error));
    expect(isCryptoDatabaseMarkedFailed('u1')).toBe(true);

    expect(await getFirstAsync('u1', 'SELECT id FROM local_prekeys')).toBeNull();
    expect(await getAllAsync('u1', 'SELECT id FROM local_prekeys')).toEqual([]);
    expect(await runAsync('u1', 'DELETE FROM local_prekeys')).toEqual({ lastInsertRowId: 0, changes: 0 });
    expect(await getFirstAsync('u2', 'SELECT 1 AS one')).toEqual({ one: 1 });

    resetCryptoDatabaseState();
    expect(await getFirstAsync('u1', 'SELECT id FROM local_prekeys')).toEqual({ id: 1 });
  });

  it('a failed batched write rolls its whole batch back and marks the database', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const insert = 'INSERT INTO local_prekeys (id, record_base64, created_at) VALUES (?, ?, 1)';
    const nothing = { lastInsertRowId: 0, changes: 0 };
    expect(
      await Promise.all([runBatchedAsync('u1', insert, [1, 'AA==']), runBatchedAsync('u1', 'INSERT INTO no_such_table VALUES (1)')]),
    ).toEqual([nothing, nothing]);
    expect(isCryptoDatabaseMarkedFailed('u1')).toBe(true);
    resetCryptoDatabaseState();
    expect(await getFirstAsync('u1', 'SELECT id FROM local_prekeys')).toBeNull();
    await runBatchedAsync('u1', insert, [2, 'AA==']);
    expect(await getAllAsync('u1', 'SELECT id FROM local_prekeys')).toEqual([{ id: 2 }]);
  });

  it('a failed query marks the database without logging', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(await getFirstAsync('u1', 'SELECT * FROM no_such_table')).toBeNull();
    expect(await getAllAsync('u2', 'SELECT * FROM no_such_table')).toEqual([]);
    expect(warn).not.toHaveBeenCalled();
    expect(isCryptoDatabaseMarkedFailed('u1')).toBe(true);
    expect(isCryptoDatabaseMarkedFailed('u2')).toBe(true);
  });

  it('a failed open logs, marks the name and answers nothing', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const open = vi.fn(async () => {
      throw new Error('disk gone');
    });
    setCryptoDatabaseDriver({ open });
    expect(await runAsync('u1', 'SELECT 1')).toEqual({ lastInsertRowId: 0, changes: 0 });
    expect(await getFirstAsync('u1', 'SELECT 1')).toBeNull();
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith('[Storage] SQLite init failed, falling back to mock:', expect.any(Error));
    expect(open).toHaveBeenCalledTimes(1);
    expect(isCryptoDatabaseMarkedFailed('u1')).toBe(true);
  });

  it.each([
    ['no driver', null],
    ['a driver without persistent storage', { open: async () => null }],
  ])('with %s keeps nothing, silently', async (_label, noStorage) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    setCryptoDatabaseDriver(noStorage);
    expect(await runAsync('u1', 'CREATE TABLE t (a)')).toEqual({ lastInsertRowId: 0, changes: 0 });
    expect(await getAllAsync('u1', 'SELECT * FROM t')).toEqual([]);
    expect(warn).not.toHaveBeenCalled();
    expect(isCryptoDatabaseMarkedFailed('u1')).toBe(false);
  });
});
