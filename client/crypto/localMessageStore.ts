// Decrypted copies of this device's direct messages, one database per user.

import { getAllAsync, getFirstAsync, runAsync } from './cryptoDatabase';

/** Ciphertext type of MLS messages. */
export const MLS_CIPHERTEXT_TYPE = 2;

export interface LocalMessageRecord {
  conversationId: string;
  clientMessageId?: string | null;
  remoteMessageId?: string | null;
  senderUserId: string;
  senderDeviceId: number;
  recipientUserId: string;
  recipientDeviceId: number;
  ciphertextType: number;
  ciphertextBody: string;
  plaintext?: string | null;
  isOutbound: boolean;
  isRead?: boolean;
  sentAt?: number | null;
  deliveredAt?: number | null;
  readAt?: number | null;
  createdAt?: number | null;
}

export interface LocalMessageRow {
  id: number;
  conversation_id: string;
  client_message_id: string | null;
  remote_message_id: string | null;
  sender_user_id: string;
  sender_device_id: number;
  recipient_user_id: string;
  recipient_device_id: number;
  ciphertext_type: number;
  ciphertext_body: string;
  plaintext: string | null;
  is_outbound: number;
  is_read: number;
  sent_at: number;
  delivered_at: number | null;
  read_at: number | null;
  created_at: number;
}

export class LocalMessageStore {
  constructor(private readonly userId: string) {}

  async saveMessage(record: LocalMessageRecord): Promise<number> {
    const savedAt = record.createdAt ?? Date.now();
    const sentAt = record.sentAt ?? savedAt;
    if (record.remoteMessageId) {
      const existing = await this.getMessageByRemoteId(record.remoteMessageId);
      if (existing) {
        await runAsync(
          this.userId,
          `UPDATE encrypted_messages SET
             conversation_id = ?, client_message_id = ?, sender_user_id = ?, sender_device_id = ?,
             recipient_user_id = ?, recipient_device_id = ?, ciphertext_type = ?, ciphertext_body = ?,
             plaintext = ?, is_outbound = ?, is_read = ?, sent_at = ?, delivered_at = ?, read_at = ?, created_at = ?
           WHERE remote_message_id = ?`,
          [
            record.conversationId,
            record.clientMessageId ?? existing.client_message_id,
            record.senderUserId,
            record.senderDeviceId,
            record.recipientUserId,
            record.recipientDeviceId,
            record.ciphertextType,
            record.ciphertextBody,
            record.plaintext ?? null,
            record.isOutbound ? 1 : 0,
            record.isRead ? 1 : existing.is_read,
            sentAt,
            record.deliveredAt ?? existing.delivered_at,
            record.readAt ?? existing.read_at,
            savedAt,
            record.remoteMessageId,
          ],
        );
        return existing.id;
      }
    }
    const { lastInsertRowId } = await runAsync(
      this.userId,
      `INSERT INTO encrypted_messages
         (conversation_id, client_message_id, remote_message_id, sender_user_id, sender_device_id, recipient_user_id,
          recipient_device_id, ciphertext_type, ciphertext_body, plaintext, is_outbound, is_read, sent_at,
          delivered_at, read_at, created_at)
       VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
      [
        record.conversationId,
        record.clientMessageId ?? null,
        record.remoteMessageId ?? null,
        record.senderUserId,
        record.senderDeviceId,
        record.recipientUserId,
        record.recipientDeviceId,
        record.ciphertextType,
        record.ciphertextBody,
        record.plaintext ?? null,
        record.isOutbound ? 1 : 0,
        record.isRead ? 1 : 0,
        sentAt,
        record.deliveredAt ?? null,
        record.readAt ?? null,
        savedAt,
      ],
    );
    return lastInsertRowId;
  }

  listMessages(conversationId: string, limit = 100): Promise<LocalMessageRow[]> {
    return getAllAsync<LocalMessageRow>(
      this.userId,
      'SELECT * FROM encrypted_messages WHERE conversation_id = ? ORDER BY created_at DESC LIMIT ?',
      [conversationId, limit],
    );
  }

  getMessageByClientId(clientMessageId: string): Promise<LocalMessageRow | null> {
    return getFirstAsync<LocalMessageRow>(
      this.userId,
      'SELECT * FROM encrypted_messages WHERE client_message_id = ? LIMIT 1',
      [clientMessageId],
    );
  }

  getMessageByRemoteId(remoteMessageId: string): Promise<LocalMessageRow | null> {
    return getFirstAsync<LocalMessageRow>(
      this.userId,
      'SELECT * FROM encrypted_messages WHERE remote_message_id = ? ORDER BY created_at DESC, id DESC LIMIT 1',
      [remoteMessageId],
    );
  }

  /** The newest copy of each of many remote ids, in one query per 200 ids; absent ids are left out of the map. */
  async getMessagesByRemoteIds(remoteMessageIds: readonly string[]): Promise<Map<string, LocalMessageRow>> {
    const found = new Map<string, LocalMessageRow>();
    const ids = [...new Set(remoteMessageIds)];
    for (let i = 0; i < ids.length; i += 200) {
      const chunk = ids.slice(i, i + 200);
      const rows = await getAllAsync<LocalMessageRow>(
        this.userId,
        `SELECT * FROM encrypted_messages WHERE remote_message_id IN (${chunk.map(() => '?').join(', ')})
         ORDER BY created_at DESC, id DESC`,
        chunk,
      );
      for (const row of rows) if (row.remote_message_id != null && !found.has(row.remote_message_id)) found.set(row.remote_message_id, row);
    }
    return found;
  }

  async markDelivered(id: number, at: number = Date.now()): Promise<void> {
    await runAsync(this.userId, 'UPDATE encrypted_messages SET delivered_at = ? WHERE id = ?', [at, id]);
  }

  async markRead(id: number, at: number = Date.now()): Promise<void> {
    await runAsync(this.userId, 'UPDATE encrypted_messages SET is_read = 1, read_at = ? WHERE id = ?', [at, id]);
  }

  async attachPlaintext(id: number, plaintext: string): Promise<void> {
    await runAsync(this.userId, 'UPDATE encrypted_messages SET plaintext = ? WHERE id = ?', [plaintext, id]);
  }

  async deleteAllMessages(): Promise<void> {
    await runAsync(this.userId, 'DELETE FROM encrypted_messages');
  }
}
