// Desktop host driver: the host keeps the database files (native SQLite in the profile directory) and runs
// the statements off its window thread; this side only forwards them as host commands. Values cross as
// JSON: null, numbers, text, and binary as {"$blob": "<base64>"}.

import { base64ToBytes, bytesToBase64 } from '../runtime/base64';
import { invokeHost } from '../runtime/hostBridge';
import type { CryptoDatabaseConnection, CryptoDatabaseDriver, RunResult, SqlParam, SqlRow } from './cryptoDatabase';

export type HostInvoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

type HostValue = null | number | string | { $blob: string };

export function toHostParam(value: SqlParam | Uint8Array): HostValue {
  if (value === undefined || value === null) return null;
  if (typeof value === 'boolean') return value ? 1 : 0;
  if (value instanceof Uint8Array) return { $blob: bytesToBase64(value) };
  return value;
}

function fromHostValue(value: unknown): unknown {
  if (value !== null && typeof value === 'object' && typeof (value as { $blob?: unknown }).$blob === 'string') {
    return base64ToBytes((value as { $blob: string }).$blob);
  }
  return value;
}

function fromHostRow(row: Record<string, unknown>): SqlRow {
  const out: SqlRow = {};
  for (const [key, value] of Object.entries(row)) out[key] = fromHostValue(value);
  return out;
}

export function createHostCryptoDatabaseDriver(invoke: HostInvoke = invokeHost): CryptoDatabaseDriver {
  return {
    async open(name) {
      await invoke<boolean>('crypto_db_open', { name });
      const query = async (sql: string, params: readonly SqlParam[]) =>
        (await invoke<Record<string, unknown>[]>('crypto_db_query', { name, sql, params: params.map(toHostParam) })).map(
          fromHostRow,
        );
      const connection: CryptoDatabaseConnection = {
        async execAsync(sql) {
          await invoke<null>('crypto_db_execute_batch', { name, sql });
        },
        runAsync(sql, params = []) {
          return invoke<RunResult>('crypto_db_execute', { name, sql, params: params.map(toHostParam) });
        },
        async getFirstAsync<T = SqlRow>(sql: string, params: readonly SqlParam[] = []) {
          return ((await query(sql, params))[0] as T | undefined) ?? null;
        },
        async getAllAsync<T = SqlRow>(sql: string, params: readonly SqlParam[] = []) {
          return (await query(sql, params)) as T[];
        },
        async closeAsync() {
          await invoke<null>('crypto_db_close', { name });
        },
      };
      return connection;
    },
  };
}
