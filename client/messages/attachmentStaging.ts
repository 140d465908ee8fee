// Where a sealed attachment waits for its upload. A large one goes to a file of the origin's private file system
// where the platform offers one, so not even the browser's blob store holds the whole object in memory; otherwise
// each piece becomes a Blob of its own (kept outside the script heap).

export interface SealedStaging {
  write(piece: Uint8Array<ArrayBuffer>): Promise<void>;
  /** Ends writing and answers the whole sealed object. */
  close(): Promise<Blob>;
  /** Drops what was written; safe to call more than once and after `close`. */
  discard(): Promise<void>;
}

const STAGING_DIRECTORY = 'sealed-attachments';
/** Staged files this old are left over from a page that went away mid-upload. */
const STALE_MS = 24 * 60 * 60 * 1000;

function blobParts(): SealedStaging {
  let parts: Blob[] = [];
  return {
    async write(piece) {
      parts.push(new Blob([piece]));
    },
    async close() {
      const whole = new Blob(parts, { type: 'application/octet-stream' });
      parts = [];
      return whole;
    },
    async discard() {
      parts = [];
    },
  };
}

async function sweep(dir: FileSystemDirectoryHandle): Promise<void> {
  const entries = (dir as unknown as { entries(): AsyncIterable<[string, FileSystemHandle]> }).entries();
  for await (const [name, handle] of entries) {
    if (handle.kind !== 'file') continue;
    const file = await (handle as FileSystemFileHandle).getFile().catch(() => null);
    if (file && Date.now() - file.lastModified > STALE_MS) await dir.removeEntry(name).catch(() => undefined);
  }
}

async function privateFile(): Promise<SealedStaging | null> {
  const storage = globalThis.navigator?.storage;
  if (typeof storage?.getDirectory !== 'function') return null;
  try {
    const dir = await (await storage.getDirectory()).getDirectoryHandle(STAGING_DIRECTORY, { create: true });
    void sweep(dir).catch(() => undefined);
    const name = globalThis.crypto.randomUUID();
    const handle = await dir.getFileHandle(name, { create: true });
    if (typeof handle.createWritable !== 'function') {
      await dir.removeEntry(name).catch(() => undefined);
      return null;
    }
    const writable = await handle.createWritable();
    let open = true;
    return {
      async write(piece) {
        await writable.write(piece);
      },
      async close() {
        open = false;
        await writable.close();
        return handle.getFile();
      },
      async discard() {
        if (open) {
          open = false;
          await writable.abort().catch(() => undefined);
        }
        await dir.removeEntry(name).catch(() => undefined);
      },
    };
  } catch {
    return null;
  }
}

/** Smaller objects stay in Blob pieces: a private file costs more than it saves. */
export const STAGE_ON_DISK_ABOVE = 32 * 1_048_576;

/** A staging place for one sealed object of `size` bytes: a private file where possible when large, else Blob pieces. */
export async function openSealedStaging(size: number): Promise<SealedStaging> {
  return (size > STAGE_ON_DISK_ABOVE ? await privateFile() : null) ?? blobParts();
}
