// Asynchronous key-value store for credentials and keys. Failures reach the caller.
// In a browser, values are sealed with AES-GCM (256-bit) under a non-extractable key kept in IndexedDB, so
// the stored text is never readable; the entry's key is bound as additional data, so a sealed value moved
// under another key does not open. A value found in plain form (written before sealing existed) is still
// read and is written back sealed.
// In the desktop host, the host keeps the values (OS keyring, else a user-only key file that encrypts them
// at rest); a value the page itself still holds from before is moved there on its first read.

import { base64ToBytes, bytesToBase64 } from './base64';
import { isDesktopHostRuntime } from './host';
import { invokeHost } from './hostBridge';

const SEALED_PREFIX = 'hv1:';
const BACKING_PREFIX = 'halvane.secure.';
const KEY_DB_NAME = 'halvane-secure-store';
const KEY_STORE = 'keys';
const KEY_ID = 'aes-gcm-v1';

/** Where sealed texts are kept. */
export interface SecureBacking {
  read(key: string): string | null;
  write(key: string, value: string): void;
  remove(key: string): void;
}

export interface SecureStorage {
  getSecureValue(key: string): Promise<string | null>;
  setSecureValue(key: string, value: string): Promise<void>;
  deleteSecureValue(key: string): Promise<void>;
}

export function isSealedValue(raw: string): boolean {
  return raw.startsWith(SEALED_PREFIX);
}

export function createSecureStorage(options: {
  backing: SecureBacking;
  getKey: () => Promise<CryptoKey>;
  subtle?: SubtleCrypto;
}): SecureStorage {
  const subtle = options.subtle ?? globalThis.crypto.subtle;
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();

  async function seal(key: string, value: string): Promise<string> {
    const iv = globalThis.crypto.getRandomValues(new Uint8Array(12));
    const data = await subtle.encrypt(
      { name: 'AES-GCM', iv: iv as BufferSource, additionalData: encoder.encode(key) },
      await options.getKey(),
      encoder.encode(value),
    );
    return `${SEALED_PREFIX}${bytesToBase64(iv)}:${bytesToBase64(new Uint8Array(data))}`;
  }

  async function open(key: string, raw: string): Promise<string> {
    const [ivText, dataText] = raw.slice(SEALED_PREFIX.length).split(':');
    if (!ivText || !dataText) throw new Error(`[Storage] Sealed value under ${key} is malformed`);
    const plain = await subtle.decrypt(
      { name: 'AES-GCM', iv: base64ToBytes(ivText) as BufferSource, additionalData: encoder.encode(key) },
      await options.getKey(),
      base64ToBytes(dataText) as BufferSource,
    );
    return decoder.decode(plain);
  }

  return {
    async getSecureValue(key) {
      const raw = options.backing.read(key);
      if (raw == null) return null;
      if (isSealedValue(raw)) return open(key, raw);
      try {
        options.backing.write(key, await seal(key, raw));
      } catch (error) {
        console.warn('[Storage] Could not protect a stored plain value', error);
      }
      return raw;
    },
    async setSecureValue(key, value) {
      options.backing.write(key, await seal(key, value));
    },
    async deleteSecureValue(key) {
      options.backing.remove(key);
    },
  };
}

/** Sealed texts in the page's local storage, beside (never under) the preference keys. */
export const localStorageBacking: SecureBacking = {
  read: (key) => localStorage.getItem(BACKING_PREFIX + key),
  write: (key, value) => localStorage.setItem(BACKING_PREFIX + key, value),
  remove: (key) => localStorage.removeItem(BACKING_PREFIX + key),
};

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

async function openKeyDatabase(): Promise<IDBDatabase> {
  const req = indexedDB.open(KEY_DB_NAME, 1);
  req.onupgradeneeded = () => req.result.createObjectStore(KEY_STORE);
  return request(req);
}

/** Loads the device's sealing key from IndexedDB, creating it once (a race between tabs keeps the first key). */
export async function loadOrCreateDeviceKey(): Promise<CryptoKey> {
  const db = await openKeyDatabase();
  try {
    const existing = await request(db.transaction(KEY_STORE).objectStore(KEY_STORE).get(KEY_ID));
    if (existing instanceof CryptoKey) return existing;
    const fresh = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
    try {
      await request(db.transaction(KEY_STORE, 'readwrite').objectStore(KEY_STORE).add(fresh, KEY_ID));
      return fresh;
    } catch {
      const winner = await request(db.transaction(KEY_STORE).objectStore(KEY_STORE).get(KEY_ID));
      if (winner instanceof CryptoKey) return winner;
      throw new Error('[Storage] Could not create the device key');
    }
  } finally {
    db.close();
  }
}

let deviceKey: Promise<CryptoKey> | null = null;

function getDeviceKey(): Promise<CryptoKey> {
  if (!deviceKey) {
    deviceKey = loadOrCreateDeviceKey();
    deviceKey.catch(() => {
      deviceKey = null;
    });
  }
  return deviceKey;
}

type HostInvoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** Values kept by the desktop host; `previous` is the page's own store, emptied into the host as values are read. */
export function createHostSecureStorage(options: {
  invoke: HostInvoke;
  previous?: { backing: SecureBacking; storage: SecureStorage };
}): SecureStorage {
  const { invoke, previous } = options;
  const holdsPrevious = (key: string) => previous != null && previous.backing.read(key) != null;
  return {
    async getSecureValue(key) {
      const value = await invoke<string | null>('secure_storage_get', { key });
      if (value != null || !holdsPrevious(key)) return value;
      const moved = await previous!.storage.getSecureValue(key);
      if (moved == null) return null;
      await invoke<null>('secure_storage_set', { key, value: moved });
      previous!.backing.remove(key);
      return moved;
    },
    async setSecureValue(key, value) {
      await invoke<null>('secure_storage_set', { key, value });
      if (holdsPrevious(key)) previous!.backing.remove(key);
    },
    async deleteSecureValue(key) {
      await invoke<null>('secure_storage_delete', { key });
      if (holdsPrevious(key)) previous!.backing.remove(key);
    },
  };
}

const webSecureStorage = createSecureStorage({ backing: localStorageBacking, getKey: getDeviceKey });
let hostSecureStorage: SecureStorage | null = null;

function platformSecureStorage(): SecureStorage {
  if (!isDesktopHostRuntime()) return webSecureStorage;
  hostSecureStorage ??= createHostSecureStorage({
    invoke: invokeHost,
    previous: { backing: localStorageBacking, storage: webSecureStorage },
  });
  return hostSecureStorage;
}

/** The platform's secure value storage: the desktop host's inside the host, else the sealed browser form. */
export const secureStorage: SecureStorage = {
  getSecureValue: (key) => platformSecureStorage().getSecureValue(key),
  setSecureValue: (key, value) => platformSecureStorage().setSecureValue(key, value),
  deleteSecureValue: (key) => platformSecureStorage().deleteSecureValue(key),
};

export function getSecureValue(key: string): Promise<string | null> {
  return secureStorage.getSecureValue(key);
}

export function setSecureValue(key: string, value: string): Promise<void> {
  return secureStorage.setSecureValue(key, value);
}

export function deleteSecureValue(key: string): Promise<void> {
  return secureStorage.deleteSecureValue(key);
}
