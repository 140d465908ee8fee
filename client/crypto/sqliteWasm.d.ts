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

  /** The "opfs-sahpool" VFS's handle on its pool of files. */
  export interface SahPool {
    OpfsSAHPoolDb: new (filename: string) => Oo1Database;
    importDb(name: string, bytes: Uint8Array): number;
    exportFile(name: string): Uint8Array;
    getFileNames(): string[];
    getFileCount(): number;
    reserveMinimumCapacity(min: number): Promise<number>;
    unlink(name: string): boolean;
    pauseVfs(): SahPool;
    unpauseVfs(): Promise<SahPool>;
  }

  export interface Sqlite3Static {
    installOpfsSAHPoolVfs(options?: { name?: string; directory?: string; initialCapacity?: number }): Promise<SahPool>;
    oo1: {
      DB: new (filename: string, flags?: string) => Oo1Database;
      OpfsDb?: new (filename: string, flags?: string) => Oo1Database;
    };
    capi: {
      sqlite3_last_insert_rowid(db: number): bigint | number;
      sqlite3_get_autocommit(db: number): number;
      sqlite3_js_db_export(db: number): Uint8Array;
    };
  }

  export default function sqlite3InitModule(options?: Record<string, unknown>): Promise<Sqlite3Static>;
}
