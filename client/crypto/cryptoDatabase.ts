// Per-user SQLite database of the encryption layer. Every statement of every user runs through one global
// first-in-first-out queue; the first failure for a database marks it failed for the rest of the run and
// from then on its calls go to a do-nothing store, so storage errors never reach callers.

import { isDesktopHostRuntime } from '../runtime/host';
import { onAccountScopeEnd } from '../runtime/accountScope';
import { isSqlStorageAvailable } from '../runtime/platform';
// Small, and the first step of every browser open: part of this module rather than one more chunk to fetch.
import { createBrowserCryptoDatabaseDriver } from './cryptoDatabaseBrowser';

export type SqlParam = string | number | boolean | null | undefined;
export type SqlRow = Record<string, unknown>;

export interface RunResult {
  lastInsertRowId: number;
  changes: number;
}

/** One open database, as a driver hands it out. */
export interface CryptoDatabaseConnection {
  execAsync(script: string): Promise<void>;
  runAsync(sql: string, params?: readonly SqlParam[]): Promise<RunResult>;
  getFirstAsync<T = SqlRow>(sql: string, params?: readonly SqlParam[]): Promise<T | null>;
  getAllAsync<T = SqlRow>(sql: string, params?: readonly SqlParam[]): Promise<T[]>;
  /** Releases the database (its files stay); a later call opens it again. */
  closeAsync?(): Promise<void>;
}

/** Opens databases by file name; answers null when the platform keeps no persistent storage. */
export interface CryptoDatabaseDriver {
  open(name: string): Promise<CryptoDatabaseConnection | null>;
  /** Does the work every open needs before a database is named (a browser: worker, SQLite, file pool). */
  prepare?(): Promise<void>;
}

const INVALID_USER_ID = 'No valid User ID provided.';

export function getCryptoDatabaseName(userId: string): string {
  if (!userId || userId === 'undefined') throw new Error(INVALID_USER_ID);
  return `halvane_crypto_${userId.replace(/[^A-Za-z0-9]/g, '_')}.db`;
}

// Every statement IF NOT EXISTS; the tables are created in one transaction (one journal and sync cycle).
export const CRYPTO_SCHEMA_SQL = `
PRAGMA journal_mode = WAL;
BEGIN;
CREATE TABLE IF NOT EXISTS encrypted_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id TEXT NOT NULL,
  client_message_id TEXT,
  remote_message_id TEXT,
  sender_user_id TEXT NOT NULL,
  sender_device_id INTEGER NOT NULL,
  recipient_user_id TEXT NOT NULL,
  recipient_device_id INTEGER NOT NULL,
  ciphertext_type INTEGER NOT NULL,
  ciphertext_body TEXT NOT NULL,
  plaintext TEXT,
  is_outbound INTEGER NOT NULL DEFAULT 0,
  is_read INTEGER NOT NULL DEFAULT 0,
  sent_at INTEGER NOT NULL,
  delivered_at INTEGER,
  read_at INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS encrypted_messages_conversation_created_idx
  ON encrypted_messages (conversation_id, created_at DESC);
CREATE INDEX IF NOT EXISTS encrypted_messages_remote_message_idx
  ON encrypted_messages (remote_message_id);
CREATE TABLE IF NOT EXISTS local_message_packets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_user_id TEXT NOT NULL,
  source_table TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  remote_message_id TEXT NOT NULL,
  encrypted_packet_base64 TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (owner_user_id, source_table, remote_message_id)
);
CREATE INDEX IF NOT EXISTS local_message_packets_owner_conversation_idx
  ON local_message_packets (owner_user_id, conversation_id, received_at DESC);
CREATE TABLE IF NOT EXISTS mls_group_states (
  owner_user_id TEXT NOT NULL,
  group_id TEXT NOT NULL,
  state_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (owner_user_id, group_id)
);
CREATE TABLE IF NOT EXISTS local_identities (
  address TEXT PRIMARY KEY NOT NULL,
  public_key_base64 TEXT NOT NULL,
  first_seen_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS local_sessions (
  address TEXT PRIMARY KEY NOT NULL,
  record_base64 TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS local_prekeys (
  id INTEGER PRIMARY KEY NOT NULL,
  record_base64 TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS local_signed_prekeys (
  id INTEGER PRIMARY KEY NOT NULL,
  record_base64 TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS local_kyber_prekeys (
  id INTEGER PRIMARY KEY NOT NULL,
  record_base64 TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
COMMIT;
`;

/** Accepts every call and keeps nothing. */
export const doNothingDatabase: CryptoDatabaseConnection = {
  async execAsync() {},
  async runAsync() {
    return { lastInsertRowId: 0, changes: 0 };
  },
  async getFirstAsync() {
    return null;
  },
  async getAllAsync() {
    return [];
  },
};

let configuredDriver: CryptoDatabaseDriver | null | undefined;
const openDatabases = new Map<string, Promise<CryptoDatabaseConnection>>();
const failedNames = new Set<string>();
let queueTail: Promise<unknown> = Promise.resolve();

/**
 * Chooses the driver (null: no persistent storage). Unset, the desktop host's native databases are used
 * inside the host, else the browser driver where storage exists.
 */
export function setCryptoDatabaseDriver(driver: CryptoDatabaseDriver | null): void {
  configuredDriver = driver;
}

/** Forgets open databases and failed marks, as a restart of the client would. */
export function resetCryptoDatabaseState(): void {
  openDatabases.clear();
  failedNames.clear();
}

/** Closes the user's database once the statements queued before have run; the next use opens it again. */
export function closeCryptoDatabase(userId: string): Promise<void> {
  let name: string;
  try {
    name = getCryptoDatabaseName(userId);
  } catch {
    return Promise.resolve();
  }
  return enqueue(async () => {
    const pending = openDatabases.get(name);
    openDatabases.delete(name);
    failedNames.delete(name);
    if (!pending) return;
    try {
      await (await pending).closeAsync?.();
    } catch (error) {
      console.warn('[Storage] Closing the crypto database failed', error);
    }
  });
}

// The shown account's database closes when another account is about to load.
onAccountScopeEnd((ownerId) => (ownerId ? closeCryptoDatabase(ownerId) : undefined));

export function isCryptoDatabaseMarkedFailed(userId: string): boolean {
  return failedNames.has(getCryptoDatabaseName(userId));
}

async function resolveDriver(): Promise<CryptoDatabaseDriver | null> {
  if (configuredDriver !== undefined) return configuredDriver;
  if (isDesktopHostRuntime()) {
    const { createHostCryptoDatabaseDriver } = await import('./cryptoDatabaseHost');
    configuredDriver = createHostCryptoDatabaseDriver();
    return configuredDriver;
  }
  if (!isSqlStorageAvailable || typeof Worker === 'undefined') return null;
  configuredDriver = createBrowserCryptoDatabaseDriver();
  return configuredDriver;
}

async function openDatabase(name: string): Promise<CryptoDatabaseConnection> {
  const driver = await resolveDriver();
  if (!driver) return doNothingDatabase;
  try {
    const started = performance.now();
    const connection = await driver.open(name);
    if (!connection) return doNothingDatabase;
    await connection.execAsync(CRYPTO_SCHEMA_SQL);
    performance.measure('halvane.cryptoDatabase.open', { start: started });
    return connection;
  } catch (error) {
    console.warn('[Storage] SQLite init failed, falling back to mock:', error);
    failedNames.add(name);
    return doNothingDatabase;
  }
}

/**
 * Starts what opening any database needs, ahead of the first open (the user may not be known yet). Failures are
 * left to the open that follows.
 */
export function prepareCryptoDatabase(): Promise<void> {
  const started = performance.now();
  return resolveDriver()
    .then((driver) => driver?.prepare?.())
    .then(
      () => void performance.measure('halvane.cryptoDatabase.prepare', { start: started }),
      () => undefined,
    );
}

export function getCryptoDatabaseAsync(userId: string): Promise<CryptoDatabaseConnection> {
  let name: string;
  try {
    name = getCryptoDatabaseName(userId);
  } catch (error) {
    return Promise.reject(error);
  }
  if (failedNames.has(name)) return Promise.resolve(doNothingDatabase);
  let pending = openDatabases.get(name);
  if (!pending) {
    pending = openDatabase(name);
    openDatabases.set(name, pending);
  }
  return pending;
}

function enqueue<T>(work: () => Promise<T>): Promise<T> {
  const result = queueTail.then(work);
  queueTail = result.catch(() => undefined);
  return result;
}

function checkUserId(userId: string, operation: string): void {
  if (!userId) throw new Error(`userId is required for ${operation}`);
}

async function runQueued<T>(
  userId: string,
  fallback: (db: CryptoDatabaseConnection) => Promise<T>,
  work: (db: CryptoDatabaseConnection) => Promise<T>,
  logLabel: string | null,
): Promise<T> {
  return enqueue(async () => {
    try {
      return await work(await getCryptoDatabaseAsync(userId));
    } catch (error) {
      try {
        failedNames.add(getCryptoDatabaseName(userId));
      } catch {
        // no database name for this user id: nothing to mark
      }
      if (logLabel) console.warn(logLabel, error);
      return fallback(doNothingDatabase);
    }
  });
}

export async function runAsync(userId: string, sql: string, params: readonly SqlParam[] = []): Promise<RunResult> {
  checkUserId(userId, 'runAsync');
  return runQueued(
    userId,
    (db) => db.runAsync(sql, params),
    (db) => db.runAsync(sql, params),
    '[Storage] Query failed, triggering mock fallback:',
  );
}

interface BatchedWrite {
  sql: string;
  params: readonly SqlParam[];
  done(result: RunResult): void;
}

/** Per user, the batch of writes whose queue entry has not started yet. */
const waitingBatches = new Map<string, BatchedWrite[]>();

async function runEach(db: CryptoDatabaseConnection, batch: readonly BatchedWrite[]): Promise<RunResult[]> {
  const results: RunResult[] = [];
  for (const write of batch) results.push(await db.runAsync(write.sql, write.params));
  return results;
}

/**
 * A write that may share its queue entry and transaction with other writes of the same user: it joins the
 * user's batch while that batch still waits in the queue, else starts a new one where `runAsync` would
 * enqueue it. Order among the batch's writes is kept, but a write that joins runs ahead of statements enqueued
 * since the batch began waiting: use it for writes no such statement depends on. A failure fails the batch
 * like one failed statement.
 */
export function runBatchedAsync(userId: string, sql: string, params: readonly SqlParam[] = []): Promise<RunResult> {
  return new Promise((done) => {
    checkUserId(userId, 'runBatchedAsync');
    const waiting = waitingBatches.get(userId);
    if (waiting) {
      waiting.push({ sql, params, done });
      return;
    }
    const batch: BatchedWrite[] = [{ sql, params, done }];
    waitingBatches.set(userId, batch);
    const close = () => {
      if (waitingBatches.get(userId) === batch) waitingBatches.delete(userId);
    };
    void runQueued(
      userId,
      (db) => {
        close();
        return runEach(db, batch);
      },
      async (db) => {
        close();
        if (batch.length === 1) return runEach(db, batch);
        await db.runAsync('BEGIN');
        try {
          const results = await runEach(db, batch);
          await db.runAsync('COMMIT');
          return results;
        } catch (error) {
          await db.runAsync('ROLLBACK').catch(() => undefined);
          throw error;
        }
      },
      '[Storage] Query failed, triggering mock fallback:',
    ).then((results) => batch.forEach((write, i) => write.done(results[i])));
  });
}

export async function getFirstAsync<T = SqlRow>(
  userId: string,
  sql: string,
  params: readonly SqlParam[] = [],
): Promise<T | null> {
  checkUserId(userId, 'getFirstAsync');
  return runQueued(userId, (db) => db.getFirstAsync<T>(sql, params), (db) => db.getFirstAsync<T>(sql, params), null);
}

export async function getAllAsync<T = SqlRow>(userId: string, sql: string, params: readonly SqlParam[] = []): Promise<T[]> {
  checkUserId(userId, 'getAllAsync');
  return runQueued(userId, (db) => db.getAllAsync<T>(sql, params), (db) => db.getAllAsync<T>(sql, params), null);
}
