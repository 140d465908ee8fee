// Small secret store of the encryption layer, kept in the platform's secure value storage.

import { secureStorage, type SecureStorage } from '../runtime/secureStorage';

export function secureVaultEntryKey(namespace: string, key: string): string {
  return `mls_${namespace.replace(/[^A-Za-z0-9._-]/g, '_')}_${key}`;
}

export class SecureVault {
  constructor(
    private readonly namespace: string,
    private readonly storage: SecureStorage = secureStorage,
  ) {}

  getString(key: string): Promise<string | null> {
    return this.storage.getSecureValue(secureVaultEntryKey(this.namespace, key));
  }

  setString(key: string, value: string): Promise<void> {
    return this.storage.setSecureValue(secureVaultEntryKey(this.namespace, key), value);
  }

  delete(key: string): Promise<void> {
    return this.storage.deleteSecureValue(secureVaultEntryKey(this.namespace, key));
  }
}

export function dmMlsClientVaultNamespace(userId: string): string {
  return `dm_mls_client_${userId}`;
}

export function messagePacketsVaultNamespace(userId: string): string {
  return `message_packets_${userId}`;
}
