// Test driver: the real sqlite-wasm build running in node, with in-memory databases kept per file name for
// the life of the driver (so a reset of the database module behaves like a client restart over the same files).

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Sqlite3Static } from '@sqlite.org/sqlite-wasm';
import type { CryptoDatabaseConnection, CryptoDatabaseDriver } from './cryptoDatabase';
import { wrapSqliteWasmDatabase, type SqliteWasmStatements } from './sqliteWasmConnection';

let sqlite3: Promise<Sqlite3Static> | null = null;

async function loadSqlite(): Promise<Sqlite3Static> {
  const scope = globalThis as Record<string, unknown>;
  scope.self ??= globalThis;
  scope.location ??= new URL('file:///');
  const { default: init } = await import('@sqlite.org/sqlite-wasm');
  const binary = readFileSync(createRequire(import.meta.url).resolve('@sqlite.org/sqlite-wasm/sqlite3.wasm'));
  return init({
    print: () => {},
    printErr: () => {},
    instantiateWasm(imports: WebAssembly.Imports, done: (instance: WebAssembly.Instance, module: WebAssembly.Module) => void) {
      void WebAssembly.instantiate(binary, imports).then((result) => done(result.instance, result.module));
      return {};
    },
  });
}

export interface NodeSqliteDriver extends CryptoDatabaseDriver {
  /** Direct access to a database for arranging and checking rows behind the stores. */
  raw(name: string): Promise<SqliteWasmStatements>;
  opened: string[];
}

export function createNodeSqliteDriver(): NodeSqliteDriver {
  const databases = new Map<string, SqliteWasmStatements>();
  async function raw(name: string): Promise<SqliteWasmStatements> {
    sqlite3 ??= loadSqlite();
    const lib = await sqlite3;
    let db = databases.get(name);
    if (!db) {
      db = wrapSqliteWasmDatabase(lib, new lib.oo1.DB(':memory:', 'c'));
      databases.set(name, db);
    }
    return db;
  }
  const driver: NodeSqliteDriver = {
    opened: [],
    raw,
    async open(name): Promise<CryptoDatabaseConnection> {
      driver.opened.push(name);
      const db = await raw(name);
      return {
        async execAsync(script) {
          db.exec(script);
        },
        async runAsync(sql, params = []) {
          return db.run(sql, params);
        },
        async getFirstAsync<T>(sql: string, params: readonly (string | number | boolean | null | undefined)[] = []) {
          return (db.all(sql, params)[0] as T | undefined) ?? null;
        },
        async getAllAsync<T>(sql: string, params: readonly (string | number | boolean | null | undefined)[] = []) {
          return db.all(sql, params) as T[];
        },
      };
    },
  };
  return driver;
}
