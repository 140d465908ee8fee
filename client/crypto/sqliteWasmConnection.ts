// Synchronous statement runner over one sqlite-wasm database; the browser worker and the node tests share it.

import type { Oo1Database, SqlValue, Sqlite3Static } from '@sqlite.org/sqlite-wasm';
import type { RunResult, SqlParam, SqlRow } from './cryptoDatabase';

export interface SqliteWasmStatements {
  exec(script: string): void;
  run(sql: string, params: readonly SqlParam[]): RunResult;
  all(sql: string, params: readonly SqlParam[]): SqlRow[];
  close(): void;
}

function toSqlValue(value: SqlParam): SqlValue {
  if (value === undefined) return null;
  if (typeof value === 'boolean') return value ? 1 : 0;
  return value;
}

function toPlainRow(row: Record<string, SqlValue>): SqlRow {
  const plain: SqlRow = {};
  for (const [key, value] of Object.entries(row)) plain[key] = typeof value === 'bigint' ? Number(value) : value;
  return plain;
}

export function wrapSqliteWasmDatabase(sqlite3: Sqlite3Static, db: Oo1Database): SqliteWasmStatements {
  return {
    exec(script) {
      db.exec(script);
    },
    run(sql, params) {
      db.exec({ sql, bind: params.map(toSqlValue) });
      return { lastInsertRowId: Number(sqlite3.capi.sqlite3_last_insert_rowid(db.pointer)), changes: db.changes() };
    },
    all(sql, params) {
      return db.exec({ sql, bind: params.map(toSqlValue), rowMode: 'object', returnValue: 'resultRows' }).map(toPlainRow);
    },
    close() {
      db.close();
    },
  };
}
