import { describe, expect, it } from 'vitest';
import { createSecureStorage, isSealedValue, type SecureBacking } from './secureStorage';

function memoryBacking() {
  const entries = new Map<string, string>();
  const backing: SecureBacking = {
    read: (key) => entries.get(key) ?? null,
    write: (key, value) => void entries.set(key, value),
    remove: (key) => void entries.delete(key),
  };
  return { entries, backing };
}

const newKey = () => crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);

describe('secure storage', () => {
  it('stores values sealed, never in readable form, and reads them back', async () => {
    const { entries, backing } = memoryBacking();
    const key = await newKey();
    const store = createSecureStorage({ backing, getKey: async () => key });
    await store.setSecureValue('halvane.savedAccountSessions.v1', '{"refresh_token":"secret-token"}');
    const raw = entries.get('halvane.savedAccountSessions.v1')!;
    expect(isSealedValue(raw)).toBe(true);
    expect(raw).not.toContain('secret-token');
    expect(await store.getSecureValue('halvane.savedAccountSessions.v1')).toBe('{"refresh_token":"secret-token"}');
    await store.deleteSecureValue('halvane.savedAccountSessions.v1');
    expect(await store.getSecureValue('halvane.savedAccountSessions.v1')).toBeNull();
  });

  it('reads a plain value and writes it back sealed', async () => {
    const { entries, backing } = memoryBacking();
    const key = await newKey();
    entries.set('k', 'plain text');
    const store = createSecureStorage({ backing, getKey: async () => key });
    expect(await store.getSecureValue('k')).toBe('plain text');
    expect(isSealedValue(entries.get('k')!)).toBe(true);
    expect(await store.getSecureValue('k')).toBe('plain text');
  });

  it('refuses a sealed value moved under another key, or opened with another key', async () => {
    const { entries, backing } = memoryBacking();
    const store = createSecureStorage({ backing, getKey: newKeyOnce() });
    await store.setSecureValue('a', 'value');
    entries.set('b', entries.get('a')!);
    await expect(store.getSecureValue('b')).rejects.toThrow();
    const other = createSecureStorage({ backing, getKey: async () => newKey() });
    await expect(other.getSecureValue('a')).rejects.toThrow();
  });
});

function newKeyOnce() {
  let key: Promise<CryptoKey> | null = null;
  return () => (key ??= newKey());
}
