// Encrypted cache of received message packets. Each packet is sealed with AES-256-GCM under the user's packet
// key (kept in the vault), bound to its owner, table, conversation and remote id as additional data.

import { base64ToBytes, bytesToBase64 } from '../runtime/base64';
import { secureStorage as defaultSecureStorage, type SecureStorage } from '../runtime/secureStorage';
import { getAllAsync, getFirstAsync, runBatchedAsync } from './cryptoDatabase';
import { SecureVault, messagePacketsVaultNamespace } from './secureVault';

export type PacketSourceTable = 'messages' | 'direct_messages';

export interface SaveReceivedPacketInput {
  ownerUserId: string;
  sourceTable: PacketSourceTable;
  conversationId: string;
  remoteMessageId: string;
  packet: unknown;
  receivedAt?: number;
}

export interface LocalPacketRecord {
  id: number;
  ownerUserId: string;
  sourceTable: PacketSourceTable;
  conversationId: string;
  remoteMessageId: string;
  packet: unknown;
  receivedAt: number;
  createdAt: number;
  updatedAt: number;
}

interface PacketRow {
  id: number;
  owner_user_id: string;
  source_table: PacketSourceTable;
  conversation_id: string;
  remote_message_id: string;
  encrypted_packet_base64: string;
  received_at: number;
  created_at: number;
  updated_at: number;
}

export const PACKET_KEY_NAME = 'local_message_packet_key';
const SEALED_VERSION = 'v1';
const UNSUPPORTED_FORMAT = 'Unsupported local packet encryption format.';
const NO_SUBTLE =
  'WebCrypto SubtleCrypto is unavailable on this client. Local packet encryption requires crypto.subtle support.';

const encoder = new TextEncoder();
const decoder = new TextDecoder();

/** Key creation in flight per user, so simultaneous first seals agree on one key. */
const pendingKeyCreation = new Map<string, Promise<string>>();

/**
 * Per secure storage and user: the key read in flight, which simultaneous seals and opens (a page of history)
 * share instead of each reading the vault, and the last imported key with the stored text it came from.
 */
const keyReads = new WeakMap<SecureStorage, Map<string, Promise<CryptoKey>>>();
const importedKeys = new WeakMap<SecureStorage, Map<string, { encoded: string; key: Promise<CryptoKey> }>>();

function perStorage<T>(cache: WeakMap<SecureStorage, Map<string, T>>, storage: SecureStorage): Map<string, T> {
  let found = cache.get(storage);
  if (!found) {
    found = new Map();
    cache.set(storage, found);
  }
  return found;
}

export function packetAdditionalData(row: {
  ownerUserId: string;
  sourceTable: string;
  conversationId: string;
  remoteMessageId: string;
}): string {
  return JSON.stringify({
    ownerUserId: row.ownerUserId,
    sourceTable: row.sourceTable,
    conversationId: row.conversationId,
    remoteMessageId: row.remoteMessageId,
  });
}

/** The stored packet key, or null when there is none or it can no longer be opened (then it is replaced). */
async function readPacketKey(vault: SecureVault): Promise<string | null> {
  let encoded: string | null;
  try {
    encoded = await vault.getString(PACKET_KEY_NAME);
  } catch (error) {
    console.warn('[Storage] Local packet key could not be opened, starting a new one', error);
    return null;
  }
  return encoded && base64ToBytesOrNull(encoded)?.length === 32 ? encoded : null;
}

function base64ToBytesOrNull(text: string): Uint8Array | null {
  try {
    return base64ToBytes(text);
  } catch {
    return null;
  }
}

/** Runs `work` holding the named lock across every tab of this profile (Web Locks), where the platform has them. */
export function withCrossTabLock<T>(name: string, work: () => Promise<T>): Promise<T> {
  const locks = (globalThis.navigator as (Navigator & { locks?: LockManager }) | undefined)?.locks;
  if (!locks?.request) return work();
  return locks.request(name, { mode: 'exclusive' }, work) as Promise<T>;
}

export interface LocalPacketStoreOptions {
  secureStorage?: SecureStorage;
  subtle?: SubtleCrypto | null;
}

export class LocalPacketStore {
  private readonly storage: SecureStorage;
  private readonly subtle: SubtleCrypto | null;

  constructor(options: LocalPacketStoreOptions = {}) {
    this.storage = options.secureStorage ?? defaultSecureStorage;
    this.subtle = options.subtle !== undefined ? options.subtle : (globalThis.crypto?.subtle ?? null);
  }

  async saveReceivedPacket(input: SaveReceivedPacketInput): Promise<void> {
    const receivedAt = input.receivedAt ?? Date.now();
    const sealed = await this.seal(input);
    // Packets opened together (a page of history) are written in one transaction.
    await runBatchedAsync(
      input.ownerUserId,
      `INSERT INTO local_message_packets
         (owner_user_id, source_table, conversation_id, remote_message_id, encrypted_packet_base64, received_at, created_at, updated_at)
       VALUES (?, ?, ?, ?, ?, ?, ?, ?)
       ON CONFLICT (owner_user_id, source_table, remote_message_id) DO UPDATE SET
         conversation_id = excluded.conversation_id,
         encrypted_packet_base64 = excluded.encrypted_packet_base64,
         received_at = excluded.received_at,
         updated_at = excluded.updated_at`,
      [
        input.ownerUserId,
        input.sourceTable,
        input.conversationId,
        input.remoteMessageId,
        sealed,
        receivedAt,
        receivedAt,
        receivedAt,
      ],
    );
  }

  async listConversationPackets(ownerUserId: string, conversationId: string, limit = 100): Promise<LocalPacketRecord[]> {
    const rows = await getAllAsync<PacketRow>(
      ownerUserId,
      `SELECT * FROM local_message_packets
       WHERE owner_user_id = ? AND conversation_id = ?
       ORDER BY received_at DESC LIMIT ?`,
      [ownerUserId, conversationId, limit],
    );
    if (rows.length === 0) return [];
    const key = await this.packetKey(ownerUserId);
    return (await this.openEach(rows, key)).filter((record): record is LocalPacketRecord => record != null);
  }

  async getPacketByRemoteId(
    ownerUserId: string,
    sourceTable: PacketSourceTable,
    remoteMessageId: string,
  ): Promise<LocalPacketRecord | null> {
    const row = await getFirstAsync<PacketRow>(
      ownerUserId,
      `SELECT * FROM local_message_packets
       WHERE owner_user_id = ? AND source_table = ? AND remote_message_id = ? LIMIT 1`,
      [ownerUserId, sourceTable, remoteMessageId],
    );
    if (!row) return null;
    return this.open(row, await this.packetKey(ownerUserId));
  }

  /** Packets of many remote ids in one query, opened under one key; absent ids are left out of the map. */
  async getPacketsByRemoteIds(
    ownerUserId: string,
    sourceTable: PacketSourceTable,
    remoteMessageIds: readonly string[],
  ): Promise<Map<string, LocalPacketRecord>> {
    const found = new Map<string, LocalPacketRecord>();
    const ids = [...new Set(remoteMessageIds)];
    if (ids.length === 0) return found;
    const rows: PacketRow[] = [];
    // SQLite's default bound-parameter limit is far above this; chunks keep each statement small.
    for (let i = 0; i < ids.length; i += 200) {
      const chunk = ids.slice(i, i + 200);
      rows.push(
        ...(await getAllAsync<PacketRow>(
          ownerUserId,
          `SELECT * FROM local_message_packets
           WHERE owner_user_id = ? AND source_table = ? AND remote_message_id IN (${chunk.map(() => '?').join(', ')})`,
          [ownerUserId, sourceTable, ...chunk],
        )),
      );
    }
    if (rows.length === 0) return found;
    const key = await this.packetKey(ownerUserId);
    for (const record of await this.openEach(rows, key)) if (record) found.set(record.remoteMessageId, record);
    return found;
  }

  /** Opens each row on its own: a packet that no longer opens is left out (and logged), not the whole list. */
  private openEach(rows: PacketRow[], key: CryptoKey): Promise<Array<LocalPacketRecord | null>> {
    return Promise.all(
      rows.map((row) =>
        this.open(row, key).catch((error: unknown) => {
          console.warn('[Storage] Local packet could not be opened', row.remote_message_id, error);
          return null;
        }),
      ),
    );
  }

  private requireSubtle(): SubtleCrypto {
    if (!this.subtle) throw new Error(NO_SUBTLE);
    return this.subtle;
  }

  /**
   * The user's packet key, created once: in-process callers share one creation, and tabs of the same profile
   * create it under one cross-tab lock, so no two tabs seal under different keys. A stored key that cannot be
   * opened is lost: a fresh key replaces it and the packets sealed under the old one stop opening, one by one.
   */
  private packetKey(ownerUserId: string): Promise<CryptoKey> {
    const reads = perStorage(keyReads, this.storage);
    let read = reads.get(ownerUserId);
    if (!read) {
      read = this.readPacketKeyOnce(ownerUserId);
      reads.set(ownerUserId, read);
      const done = () => reads.delete(ownerUserId);
      read.then(done, done);
    }
    return read;
  }

  private async readPacketKeyOnce(ownerUserId: string): Promise<CryptoKey> {
    const subtle = this.requireSubtle();
    const vault = new SecureVault(messagePacketsVaultNamespace(ownerUserId), this.storage);
    let encoded = await readPacketKey(vault);
    if (!encoded) {
      let creation = pendingKeyCreation.get(ownerUserId);
      if (!creation) {
        creation = withCrossTabLock(`halvane.packetKey.${ownerUserId}`, async () => {
          const again = await readPacketKey(vault);
          if (again) return again;
          const fresh = bytesToBase64(globalThis.crypto.getRandomValues(new Uint8Array(32)));
          await vault.setString(PACKET_KEY_NAME, fresh);
          return fresh;
        });
        pendingKeyCreation.set(ownerUserId, creation);
        creation.then(
          () => pendingKeyCreation.delete(ownerUserId),
          () => pendingKeyCreation.delete(ownerUserId),
        );
      }
      encoded = await creation;
    }
    const imported = perStorage(importedKeys, this.storage);
    const last = imported.get(ownerUserId);
    if (last?.encoded === encoded) return last.key;
    const key = subtle.importKey('raw', base64ToBytes(encoded) as BufferSource, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
    imported.set(ownerUserId, { encoded, key });
    key.catch(() => imported.get(ownerUserId)?.key === key && imported.delete(ownerUserId));
    return key;
  }

  private async seal(input: SaveReceivedPacketInput): Promise<string> {
    const subtle = this.requireSubtle();
    const key = await this.packetKey(input.ownerUserId);
    const iv = globalThis.crypto.getRandomValues(new Uint8Array(12));
    const text = typeof input.packet === 'string' ? input.packet : JSON.stringify(input.packet);
    const data = await subtle.encrypt(
      { name: 'AES-GCM', iv: iv as BufferSource, additionalData: encoder.encode(packetAdditionalData(input)) },
      key,
      encoder.encode(text),
    );
    return `${SEALED_VERSION}.${bytesToBase64(iv)}.${bytesToBase64(new Uint8Array(data))}`;
  }

  private async open(row: PacketRow, key: CryptoKey): Promise<LocalPacketRecord> {
    const subtle = this.requireSubtle();
    const parts = row.encrypted_packet_base64.split('.');
    if (parts.length !== 3 || parts[0] !== SEALED_VERSION || !parts[1] || !parts[2]) {
      throw new Error(UNSUPPORTED_FORMAT);
    }
    const record = {
      id: row.id,
      ownerUserId: row.owner_user_id,
      sourceTable: row.source_table,
      conversationId: row.conversation_id,
      remoteMessageId: row.remote_message_id,
    };
    const plain = await subtle.decrypt(
      {
        name: 'AES-GCM',
        iv: base64ToBytes(parts[1]) as BufferSource,
        additionalData: encoder.encode(packetAdditionalData(record)),
      },
      key,
      base64ToBytes(parts[2]) as BufferSource,
    );
    return {
      ...record,
      packet: JSON.parse(decoder.decode(plain)),
      receivedAt: row.received_at,
      createdAt: row.created_at,
      updatedAt: row.updated_at,
    };
  }
}
