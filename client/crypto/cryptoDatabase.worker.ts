// Worker that owns the crypto databases of the page: sqlite-wasm over a pool of OPFS files held through
// synchronous access handles (no proxy worker, no shared memory). A pool's handles are exclusive to one worker,
// so the tabs of a profile share it under a Web Lock: a worker holds the pool while it works and hands it over,
// its databases closed, when another tab asks for it and no transaction is open.
// A database kept by the earlier layout (one file per database at the OPFS root) is carried into the pool the
// first time it is opened. Without OPFS the worker answers "unavailable" and the page keeps nothing.
// A page that will need a database soon asks the worker to prepare (load SQLite, take the pool) before any
// database is named.

import sqlite3InitModule, { type Oo1Database, type SahPool, type Sqlite3Static } from '@sqlite.org/sqlite-wasm';
import { wrapSqliteWasmDatabase, type SqliteWasmStatements } from './sqliteWasmConnection';
import type { CryptoWorkerRequest, CryptoWorkerResponse } from './cryptoDatabaseBrowser';

const POOL_VFS = 'halvane-crypto-pool';
const POOL_DIRECTORY = '.halvane-crypto-pool';
const POOL_LOCK = 'halvane.cryptoDatabase.pool';
const HANDOVER_CHECK_MS = 100;
// Each database may use its main file, a rollback journal and temporary files at once.
const FILES_PER_DATABASE = 4;

// The shared-memory "opfs" VFS would start its proxy worker on every load; the pool replaces it.
(globalThis as { sqlite3ApiConfig?: unknown }).sqlite3ApiConfig = { disable: { vfs: { opfs: true, 'opfs-wl': true } } };

interface OpenDatabase {
  db: Oo1Database;
  statements: SqliteWasmStatements;
}

let sqlite3: Promise<Sqlite3Static> | null = null;
let pool: SahPool | null = null;
let poolUnavailable = false;
/** Set while this worker holds the lock and the pool's handles. */
let lease: { release(): void } | null = null;
let handoverTimer: ReturnType<typeof setInterval> | null = null;
/** Names the page opened: they reopen after a handover. */
const openedNames = new Set<string>();
const databases = new Map<string, OpenDatabase>();
let queue: Promise<unknown> = Promise.resolve();
let waiting = 0;

const poolPath = (name: string) => `/${name}`;
const locks = (): LockManager | undefined => (globalThis.navigator as Navigator | undefined)?.locks;

async function acquirePool(lib: Sqlite3Static): Promise<boolean> {
  if (lease) return true;
  if (poolUnavailable) return false;
  const manager = locks();
  if (manager) {
    await new Promise<void>((granted, failed) => {
      manager
        .request(POOL_LOCK, { mode: 'exclusive' }, () => new Promise<void>((release) => {
          lease = { release };
          granted();
        }))
        .catch(failed);
    });
  } else {
    lease = { release() {} };
  }
  try {
    if (!pool) pool = await lib.installOpfsSAHPoolVfs({ name: POOL_VFS, directory: POOL_DIRECTORY, initialCapacity: FILES_PER_DATABASE });
    else await pool.unpauseVfs();
  } catch (error) {
    lease?.release();
    lease = null;
    // No OPFS with synchronous access handles here: nothing will be kept.
    if (!pool) {
      poolUnavailable = true;
      return false;
    }
    throw error;
  }
  if (manager) handoverTimer ??= setInterval(() => void offerHandover(lib, manager), HANDOVER_CHECK_MS);
  return true;
}

/** Releases the pool when another tab waits for it, this worker is idle and no transaction is open. */
async function offerHandover(lib: Sqlite3Static, manager: LockManager): Promise<void> {
  if (!lease || waiting > 0) return;
  const state = await manager.query();
  if (!state.pending?.some((lock) => lock.name === POOL_LOCK)) return;
  await enqueue(async () => {
    if (!lease || waiting > 0) return;
    for (const { db } of databases.values()) if (!lib.capi.sqlite3_get_autocommit(db.pointer)) return;
    for (const { statements } of databases.values()) statements.close();
    databases.clear();
    pool!.pauseVfs();
    if (handoverTimer) clearInterval(handoverTimer);
    handoverTimer = null;
    lease.release();
    lease = null;
  });
}

/** Moves a database of the earlier layout into the pool; its old files are removed once the copy checks out. */
async function importEarlierLayout(lib: Sqlite3Static, name: string): Promise<void> {
  const root = await navigator.storage.getDirectory();
  let bytes: Uint8Array;
  try {
    bytes = new Uint8Array(await (await (await root.getFileHandle(name)).getFile()).arrayBuffer());
  } catch {
    return; // nothing kept under the earlier layout
  }
  if (bytes.byteLength > 0) {
    await pool!.reserveMinimumCapacity(pool!.getFileCount() + FILES_PER_DATABASE);
    pool!.importDb(poolPath(name), bytes);
    const copy = new pool!.OpfsSAHPoolDb(poolPath(name));
    let check: unknown;
    try {
      check = wrapSqliteWasmDatabase(lib, copy).all('PRAGMA quick_check', [])[0]?.quick_check;
    } finally {
      copy.close();
    }
    if (check !== 'ok') {
      pool!.unlink(poolPath(name));
      throw new Error(`Database ${name} could not be carried over: ${String(check)}`);
    }
  }
  for (const file of [name, `${name}-journal`]) await root.removeEntry(file).catch(() => undefined);
}

async function database(lib: Sqlite3Static, name: string): Promise<OpenDatabase> {
  const open = databases.get(name);
  if (open) return open;
  if (!openedNames.has(name)) throw new Error(`Database ${name} is not open`);
  if (!pool!.getFileNames().includes(poolPath(name))) await importEarlierLayout(lib, name);
  await pool!.reserveMinimumCapacity(pool!.getFileCount() + FILES_PER_DATABASE);
  const db = new pool!.OpfsSAHPoolDb(poolPath(name));
  const opened = { db, statements: wrapSqliteWasmDatabase(lib, db) };
  databases.set(name, opened);
  return opened;
}

/** Runs a script; a transaction the script began and left open by failing is rolled back. */
function execScript(lib: Sqlite3Static, { db, statements }: OpenDatabase, sql: string): void {
  const outside = !!lib.capi.sqlite3_get_autocommit(db.pointer);
  try {
    statements.exec(sql);
  } catch (error) {
    if (outside && !lib.capi.sqlite3_get_autocommit(db.pointer)) db.exec('ROLLBACK');
    throw error;
  }
}

async function handle(request: CryptoWorkerRequest): Promise<unknown> {
  const lib = await (sqlite3 ??= sqlite3InitModule({ print: () => {}, printErr: () => {} }));
  const pooled = await acquirePool(lib);
  if (request.op === 'prepare') return null;
  if (!pooled) {
    if (request.op === 'open') return false;
    throw new Error(`Database ${request.name} is not open`);
  }
  if (request.op === 'open') {
    openedNames.add(request.name);
    try {
      await database(lib, request.name);
    } catch (error) {
      openedNames.delete(request.name);
      throw error;
    }
    return true;
  }
  if (request.op === 'close') {
    databases.get(request.name)?.statements.close();
    databases.delete(request.name);
    openedNames.delete(request.name);
    return null;
  }
  const opened = await database(lib, request.name);
  switch (request.op) {
    case 'exec':
      execScript(lib, opened, request.sql);
      return null;
    case 'run':
      return opened.statements.run(request.sql, request.params);
    case 'all':
      return opened.statements.all(request.sql, request.params);
  }
}

function enqueue<T>(work: () => Promise<T>): Promise<T> {
  const result = queue.then(work);
  queue = result.catch(() => undefined);
  return result;
}

self.onmessage = async (event: MessageEvent<CryptoWorkerRequest>) => {
  const request = event.data;
  let response: CryptoWorkerResponse;
  waiting++;
  try {
    response = { id: request.id, ok: true, value: await enqueue(() => handle(request)) };
  } catch (error) {
    response = { id: request.id, ok: false, error: error instanceof Error ? error.message : String(error) };
  } finally {
    waiting--;
  }
  (self as unknown as Worker).postMessage(response);
};
