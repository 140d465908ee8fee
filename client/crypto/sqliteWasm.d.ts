declare module '@sqlite.org/sqlite-wasm' {
  export type SqlValue = string | number | bigint | null | Uint8Array;

  export interface Oo1Database {
    readonly pointer: number;
    exec(options: {
      sql: string;
      bind?: readonly SqlValue[];
      rowMode?: 'object';
      returnValue?: 'resultRows';
    }): Record<string, SqlValue>[];
    exec(sql: string): unknown;
    changes(): number;
    close(): void;
  }

  export interface Sqlite3Static {
    oo1: {
      DB: new (filename: string, flags?: string) => Oo1Database;
      OpfsDb?: new (filename: string, flags?: string) => Oo1Database;
    };
    capi: { sqlite3_last_insert_rowid(db: number): bigint | number };
  }

  export default function sqlite3InitModule(options?: Record<string, unknown>): Promise<Sqlite3Static>;
}
