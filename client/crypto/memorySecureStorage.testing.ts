// Secure storage for tests: the real sealing code over an in-memory backing and a fresh AES-GCM key.

import { createSecureStorage, type SecureStorage } from '../runtime/secureStorage';

export function createMemorySecureStorage(): SecureStorage & { backing: Map<string, string> } {
  const backing = new Map<string, string>();
  const key = crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']) as Promise<CryptoKey>;
  const storage = createSecureStorage({
    backing: {
      read: (k) => backing.get(k) ?? null,
      write: (k, v) => void backing.set(k, v),
      remove: (k) => void backing.delete(k),
    },
    getKey: () => key,
  });
  return Object.assign(storage, { backing });
}
