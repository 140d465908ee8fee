import { describe, expect, it } from 'vitest';
import { buildChannelConversationId, buildDirectConversationId, buildUserPairConversationId } from './conversationIds';
import { createMemorySecureStorage } from './memorySecureStorage.testing';
import { SecureVault, dmMlsClientVaultNamespace, messagePacketsVaultNamespace, secureVaultEntryKey } from './secureVault';

describe('SecureVault', () => {
  it.each([
    ['dm mls/1', 'k', 'mls_dm_mls_1_k'],
    ['a.b_c-D9', 'key', 'mls_a.b_c-D9_key'],
    [dmMlsClientVaultNamespace('3f2a-9c'), 'client', 'mls_dm_mls_client_3f2a-9c_client'],
    [messagePacketsVaultNamespace('u@x'), 'local_message_packet_key', 'mls_message_packets_u_x_local_message_packet_key'],
    ['ü:*', 'k', 'mls_____k'],
  ])('namespace %j, key %j is stored under %j', (namespace, key, entry) => {
    expect(secureVaultEntryKey(namespace, key)).toBe(entry);
  });

  it('keeps, replaces and deletes values sealed under its entry keys', async () => {
    const storage = createMemorySecureStorage();
    const vault = new SecureVault('dm mls/1', storage);
    const other = new SecureVault('dm mls/2', storage);
    expect(await vault.getString('record')).toBeNull();
    await vault.setString('record', 'first');
    await vault.setString('record', 'second');
    await other.setString('record', 'other');
    expect(await vault.getString('record')).toBe('second');
    expect([...storage.backing.keys()].sort()).toEqual(['mls_dm_mls_1_record', 'mls_dm_mls_2_record']);
    expect(storage.backing.get('mls_dm_mls_1_record')).not.toContain('second');
    await vault.delete('record');
    expect(await vault.getString('record')).toBeNull();
    expect(await other.getString('record')).toBe('other');
  });
});

describe('conversation identifiers', () => {
  it('channel', () => {
    expect(buildChannelConversationId('42')).toBe('channel:42');
  });

  it.each<[string, number, string, number, string]>([
    ['alice', 1, 'bob', 2, 'dm:alice:1:bob:2'],
    ['bob', 2, 'alice', 1, 'dm:alice:1:bob:2'],
    ['u', 10, 'u', 9, 'dm:u:10:u:9'],
    ['B', 1, 'a', 1, 'dm:B:1:a:1'],
  ])('device pair %s:%s / %s:%s gives %s', (localUser, localDevice, remoteUser, remoteDevice, id) => {
    expect(buildDirectConversationId(localUser, localDevice, remoteUser, remoteDevice)).toBe(id);
  });

  it.each<[string, string, string]>([
    ['b', 'a', 'dm:a:b'],
    ['a', 'b', 'dm:a:b'],
    ['a', 'Z', 'dm:Z:a'],
  ])('user pair %s / %s gives %s', (a, b, id) => {
    expect(buildUserPairConversationId(a, b)).toBe(id);
  });
});
