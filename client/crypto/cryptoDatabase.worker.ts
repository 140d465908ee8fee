// Worker that owns the crypto databases of the page: sqlite-wasm over the origin private file system.
// Without OPFS support it answers "unavailable" and the page keeps nothing.

import sqlite3InitModule, { type Sqlite3Static } from '@sqlite.org/sqlite-wasm';
import { wrapSqliteWasmDatabase, type SqliteWasmStatements } from './sqliteWasmConnection';
import type { CryptoWorkerRequest, CryptoWorkerResponse } from './cryptoDatabaseBrowser';

let sqlite3: Promise<Sqlite3Static> | null = null;
const databases = new Map<string, SqliteWasmStatements>();

function handle(request: CryptoWorkerRequest, lib: Sqlite3Static): unknown {
  if (request.op === 'open') {
    if (databases.has(request.name)) return true;
    if (!lib.oo1.OpfsDb) return false;
    databases.set(request.name, wrapSqliteWasmDatabase(lib, new lib.oo1.OpfsDb(request.name, 'c')));
    return true;
  }
  if (request.op === 'close') {
    databases.get(request.name)?.close();
    databases.delete(request.name);
    return null;
  }
  const db = databases.get(request.name);
  if (!db) throw new Error(`Database ${request.name} is not open`);
  switch (request.op) {
    case 'exec':
      db.exec(request.sql);
      return null;
    case 'run':
      return db.run(request.sql, request.params);
    case 'all':
      return db.all(request.sql, request.params);
  }
}

self.onmessage = async (event: MessageEvent<CryptoWorkerRequest>) => {
  const request = event.data;
  let response: CryptoWorkerResponse;
  try {
    sqlite3 ??= sqlite3InitModule({ print: () => {}, printErr: () => {} });
    response = { id: request.id, ok: true, value: handle(request, await sqlite3) };
  } catch (error) {
    response = { id: request.id, ok: false, error: error instanceof Error ? error.message : String(error) };
  }
  (self as unknown as Worker).postMessage(response);
};
