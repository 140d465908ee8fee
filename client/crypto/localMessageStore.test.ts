import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetCryptoDatabaseState, setCryptoDatabaseDriver } from './cryptoDatabase';
import { LocalMessageStore, MLS_CIPHERTEXT_TYPE, type LocalMessageRecord } from './localMessageStore';
import { createNodeSqliteDriver } from './sqliteWasmNode.testing';

beforeAll(async () => {
  await createNodeSqliteDriver().raw('warm-up');
});

beforeEach(() => {
  resetCryptoDatabaseState();
  setCryptoDatabaseDriver(createNodeSqliteDriver());
});

afterEach(() => vi.useRealTimers());

const record: LocalMessageRecord = {
  conversationId: 'dm:a:1:b:2',
  senderUserId: 'a',
  senderDeviceId: 1,
  recipientUserId: 'b',
  recipientDeviceId: 2,
  ciphertextType: MLS_CIPHERTEXT_TYPE,
  ciphertextBody: 'AAEC',
  isOutbound: true,
};

describe('LocalMessageStore.saveMessage', () => {
  it('inserts with the save time as sent and created time', async () => {
    vi.useFakeTimers({ now: 5000, toFake: ['Date'] });
    const store = new LocalMessageStore('a');
    const id = await store.saveMessage({ ...record, clientMessageId: 'c1', plaintext: 'hi' });
    expect(id).toBeGreaterThan(0);
    expect(await store.getMessageByClientId('c1')).toEqual({
      id,
      conversation_id: 'dm:a:1:b:2',
      client_message_id: 'c1',
      remote_message_id: null,
      sender_user_id: 'a',
      sender_device_id: 1,
      recipient_user_id: 'b',
      recipient_device_id: 2,
      ciphertext_type: 2,
      ciphertext_body: 'AAEC',
      plaintext: 'hi',
      is_outbound: 1,
      is_read: 0,
      sent_at: 5000,
      delivered_at: null,
      read_at: null,
      created_at: 5000,
    });
  });

  type Case = [string, Partial<LocalMessageRecord>, Record<string, unknown>];
  const existing: Partial<LocalMessageRecord> = {
    remoteMessageId: 'r1',
    clientMessageId: 'c1',
    isRead: true,
    sentAt: 100,
    deliveredAt: 110,
    readAt: 120,
    createdAt: 100,
    plaintext: 'old',
  };
  it.each<Case>([
    [
      'keeps the row values the record leaves out and takes the save time as created_at',
      { remoteMessageId: 'r1', plaintext: 'new' },
      { client_message_id: 'c1', is_read: 1, sent_at: 9000, delivered_at: 110, read_at: 120, created_at: 9000, plaintext: 'new' },
    ],
    [
      'takes the values the record carries',
      { remoteMessageId: 'r1', clientMessageId: 'c2', sentAt: 200, deliveredAt: 210, readAt: 220, createdAt: 300 },
      { client_message_id: 'c2', is_read: 1, sent_at: 200, delivered_at: 210, read_at: 220, created_at: 300, plaintext: null },
    ],
  ])('update by remote id %s', async (_label, update, expected) => {
    const store = new LocalMessageStore('a');
    const id = await store.saveMessage({ ...record, ...existing });
    vi.useFakeTimers({ now: 9000, toFake: ['Date'] });
    expect(await store.saveMessage({ ...record, ...update, isOutbound: false })).toBe(id);
    const rows = await store.listMessages(record.conversationId);
    expect(rows).toHaveLength(1);
    expect(rows[0]).toMatchObject({ id, is_outbound: 0, ...expected });
  });

  it('does not clear the read flag of an existing row', async () => {
    const store = new LocalMessageStore('a');
    await store.saveMessage({ ...record, remoteMessageId: 'r1', isRead: true });
    await store.saveMessage({ ...record, remoteMessageId: 'r1', isRead: false });
    expect(await store.getMessageByRemoteId('r1')).toMatchObject({ is_read: 1 });
  });
});

describe('LocalMessageStore reads and updates', () => {
  it('lists a conversation newest first within the limit; picks the newest row of a remote id', async () => {
    const store = new LocalMessageStore('a');
    for (const createdAt of [20, 40, 10, 30]) {
      await store.saveMessage({ ...record, clientMessageId: `c${createdAt}`, createdAt });
    }
    await store.saveMessage({ ...record, conversationId: 'other', createdAt: 99 });
    expect((await store.listMessages(record.conversationId)).map((m) => m.created_at)).toEqual([40, 30, 20, 10]);
    expect((await store.listMessages(record.conversationId, 2)).map((m) => m.client_message_id)).toEqual(['c40', 'c30']);
    expect(await store.getMessageByClientId('nope')).toBeNull();
    expect(await store.getMessageByRemoteId('nope')).toBeNull();
  });

  it('marks delivered and read, attaches plaintext, deletes all of its user only', async () => {
    vi.useFakeTimers({ now: 7000, toFake: ['Date'] });
    const store = new LocalMessageStore('a');
    const other = new LocalMessageStore('b');
    const id = await store.saveMessage(record);
    await other.saveMessage(record);
    await store.markDelivered(id, 50);
    await store.markRead(id);
    await store.attachPlaintext(id, 'text');
    expect((await store.listMessages(record.conversationId))[0]).toMatchObject({
      delivered_at: 50,
      is_read: 1,
      read_at: 7000,
      plaintext: 'text',
    });
    await store.deleteAllMessages();
    expect(await store.listMessages(record.conversationId)).toEqual([]);
    expect(await other.listMessages(record.conversationId)).toHaveLength(1);
  });
});
