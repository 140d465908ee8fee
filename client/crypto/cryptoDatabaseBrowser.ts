// Browser driver: forwards statements to the database worker, which keeps the files in OPFS.

import type { CryptoDatabaseConnection, CryptoDatabaseDriver, RunResult, SqlParam, SqlRow } from './cryptoDatabase';

export type CryptoWorkerRequest =
  | { id: number; op: 'prepare' }
  | { id: number; op: 'open' | 'close'; name: string }
  | { id: number; op: 'exec'; name: string; sql: string }
  | { id: number; op: 'run' | 'all'; name: string; sql: string; params: SqlParam[] };

export type CryptoWorkerResponse = { id: number; ok: true; value: unknown } | { id: number; ok: false; error: string };

type RequestBody = CryptoWorkerRequest extends infer R ? (R extends { id: number } ? Omit<R, 'id'> : never) : never;

export function createBrowserCryptoDatabaseDriver(
  createWorker: () => Worker = () => new Worker(new URL('./cryptoDatabase.worker.ts', import.meta.url), { type: 'module' }),
): CryptoDatabaseDriver {
  let worker: Worker | null = null;
  let nextId = 1;
  const pending = new Map<number, { resolve: (value: unknown) => void; reject: (error: Error) => void }>();

  function call(body: RequestBody): Promise<unknown> {
    if (!worker) {
      worker = createWorker();
      worker.onmessage = (event: MessageEvent<CryptoWorkerResponse>) => {
        const reply = event.data;
        const waiter = pending.get(reply.id);
        if (!waiter) return;
        pending.delete(reply.id);
        if (reply.ok) waiter.resolve(reply.value);
        else waiter.reject(new Error(reply.error));
      };
      worker.onerror = (event) => {
        const error = new Error(event.message || 'Crypto database worker failed');
        for (const waiter of pending.values()) waiter.reject(error);
        pending.clear();
      };
    }
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      worker!.postMessage({ ...body, id } as CryptoWorkerRequest);
    });
  }

  return {
    async prepare() {
      await call({ op: 'prepare' });
    },
    async open(name) {
      if (!(await call({ op: 'open', name }))) return null;
      const connection: CryptoDatabaseConnection = {
        async execAsync(sql) {
          await call({ op: 'exec', name, sql });
        },
        async runAsync(sql, params = []) {
          return (await call({ op: 'run', name, sql, params: [...params] })) as RunResult;
        },
        async getFirstAsync<T = SqlRow>(sql: string, params: readonly SqlParam[] = []) {
          const rows = (await call({ op: 'all', name, sql, params: [...params] })) as T[];
          return rows[0] ?? null;
        },
        async getAllAsync<T = SqlRow>(sql: string, params: readonly SqlParam[] = []) {
          return (await call({ op: 'all', name, sql, params: [...params] })) as T[];
        },
        async closeAsync() {
          await call({ op: 'close', name });
        },
      };
      return connection;
    },
  };
}
