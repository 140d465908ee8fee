import { describe, expect, it } from 'vitest';
import {
  attachmentFailureText,
  attachmentKind,
  attachmentUploadLimit,
  checkAttachmentLimits,
  downloadAndDecryptMessageAttachment,
  encryptAndUploadMessageAttachment,
  formatAttachmentSize,
  isDownloadableAttachment,
  openSealedStream,
  sendMessageWithAttachments,
} from './attachments';
import { AesGcmStream } from '../crypto/streamingAesGcm';
import { base64ToBytes } from '../runtime/base64';
import { buildMessageContentEnvelope, parseMessageContentEnvelope, type EncryptedMessageAttachment } from './messageModel';
import { liveAccountTier } from '../economy/tokens';
import { billedServerType } from '../servers/catalog';

const NOW = Date.parse('2026-06-01T00:00:00Z');
const EARLIER = '2026-05-31T23:59:59Z';
const LATER = '2026-06-30T00:00:00Z';

const sender = '7d0c4a52-0000-4000-8000-000000000001';
const record: EncryptedMessageAttachment = {
  kind: 'file',
  id: 'a6f2c0de-1111-4222-8333-444455556666',
  storage_bucket: 'message-attachments',
  storage_path: `${sender}/a6f2c0de-1111-4222-8333-444455556666`,
  name: 'photo.png',
  mime_type: 'image/png',
  size: 1536,
  key_base64: 'A'.repeat(43) + '=',
  iv_base64: 'B'.repeat(16),
};

describe('attachment kinds', () => {
  it.each([
    [{ name: 'x.bin', mime_type: 'IMAGE/PNG', size: 1 }, 'image'],
    [{ name: 'CLIP.MOV', mime_type: '', size: 1 }, 'video'],
    [{ name: 'a.flac', mime_type: 'application/octet-stream', size: 1 }, 'audio'],
    [{ name: 'doc', mime_type: 'application/pdf', size: 1 }, 'pdf'],
    [{ name: 'notes.txt', mime_type: '', size: 262_144 }, 'text'],
    [{ name: 'notes.txt', mime_type: '', size: 300_000 }, 'file'],
    [{ name: 'data', mime_type: 'text/csv', size: 10 }, 'text'],
    [{ name: 'archive.zip', mime_type: 'application/zip', size: 10 }, 'file'],
  ])('%o is %s', (attachment, kind) => {
    expect(attachmentKind(attachment, false)).toBe(kind);
  });

  it.each([
    [{ name: 'logo.svg', mime_type: 'image/svg+xml', size: 10 }],
    [{ name: 'logo.png', mime_type: 'IMAGE/SVG+XML', size: 10 }],
    [{ name: 'LOGO.SVG', mime_type: 'image/png', size: 10 }],
  ])('%o is previewed in a browser and only offered as a file in the desktop host', (attachment) => {
    expect(attachmentKind(attachment, false)).toBe('image');
    expect(attachmentKind(attachment, true)).toBe('file');
  });
});

describe('sizes', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [10_240, '10 KB'],
    [1_048_576, '1.0 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [20 * 1024 ** 4, '20480 GB'],
  ])('%d bytes show as %s', (bytes, text) => {
    expect(formatAttachmentSize(bytes)).toBe(text);
  });
});

describe('limits', () => {
  const limit = 26_214_400;
  it.each([
    ['exactly at the limit', [{ name: 'a', size: limit }], null],
    ['one byte over', [{ name: 'big.iso', size: limit + 1 }], { title: 'Attachment too large', message: 'big.iso is over the 25 MB upload limit.' }],
    ['unnamed and over', [{ name: '', size: limit + 1 }], { title: 'Attachment too large', message: 'Attachment is over the 25 MB upload limit.' }],
    ['two files together over', [{ name: 'a', size: 20 * 1_048_576 }, { name: 'b', size: 10 * 1_048_576 }],
      { title: 'Attachments too large', message: 'Selected files total 30 MB. This conversation allows 25 MB per message.' }],
  ])('%s', (_, files, alert) => {
    expect(checkAttachmentLimits(files, limit)).toEqual(alert);
  });

  it('takes files up to the bucket-sized limit', () => {
    expect(checkAttachmentLimits([{ name: 'movie', size: 1024 * 1_048_576 }], 1024 * 1_048_576)).toBeNull();
  });

  it('takes the larger of tier and server type in channels, only the tier in DMs', () => {
    expect(attachmentUploadLimit('bronze', 'diamond', true)).toBe(1_073_741_824);
    expect(attachmentUploadLimit('gold', 'stone', true)).toBe(524_288_000);
    expect(attachmentUploadLimit('', 'diamond', false)).toBe(26_214_400);
    expect(attachmentUploadLimit('PLATINUM')).toBe(1_073_741_824);
  });

  // The Backend refuses the reservation of anything the local check lets through above these.
  it.each([
    ['a live gold tier on a paid diamond plan', { tier: 'gold', tier_expires_at: LATER }, { server_type: 'diamond', billing_status: 'active', plan_expires_at: LATER }, 1_073_741_824],
    ['a lapsed gold tier on an unpaid diamond plan', { tier: 'gold', tier_expires_at: EARLIER }, { server_type: 'diamond', billing_status: 'pending' }, 26_214_400],
    ['a live gold tier on a lapsed diamond plan', { tier: 'gold', tier_expires_at: LATER }, { server_type: 'diamond', billing_status: 'active', plan_expires_at: EARLIER }, 524_288_000],
    ['a tier without an end on a renamed plan', { tier: 'silver', tier_expires_at: null }, { server_type: 'business_pro', billing_status: 'active' }, 1_073_741_824],
  ])('reads %s as the Backend does', (_, user, server, limit) => {
    expect(attachmentUploadLimit(liveAccountTier(user, NOW), billedServerType(server, NOW), true)).toBe(limit);
  });
});

describe('content envelope', () => {
  it('round-trips records and keeps text-only messages bare', () => {
    expect(buildMessageContentEnvelope('hi')).toBe('hi');
    const built = buildMessageContentEnvelope('look', [record]);
    expect(parseMessageContentEnvelope(built)).toEqual({ text: 'look', attachments: [record] });
  });

  it.each([
    ['key of the wrong length', { key_base64: 'AAAA' }],
    ['iv with markup', { iv_base64: '<img src=x>12345' }],
    ['negative size', { size: -1 }],
    ['fractional size', { size: 1.5 }],
    ['size as text', { size: '10' }],
    ['kind other than file', { kind: 'link' }],
    ['huge name', { name: 'n'.repeat(10_000) }],
    ['missing path', { storage_path: undefined }],
  ])('drops a hostile record: %s', (_, change) => {
    const hostile = JSON.stringify({ halvane_message: 1, text: 't', attachments: [{ ...record, ...change }] });
    expect(parseMessageContentEnvelope(hostile)).toEqual({ text: 't' });
  });

  it('reads at most ten records and takes other JSON whole as text', () => {
    const many = JSON.stringify({ halvane_message: 1, text: '', attachments: Array(5000).fill(record) });
    expect(parseMessageContentEnvelope(many).attachments).toHaveLength(10);
    for (const text of ['{"halvane_message":2,"text":"x"}', '{"halvane_message":1,"text":5}', '[1]', '{not json']) {
      expect(parseMessageContentEnvelope(text)).toEqual({ text });
    }
  });

  it('downloads only from the sender\'s own folder in the attachment bucket', () => {
    expect(isDownloadableAttachment(record, sender)).toBe(true);
    expect(isDownloadableAttachment(record, 'someone-else')).toBe(false);
    expect(isDownloadableAttachment({ ...record, storage_bucket: 'avatars' }, sender)).toBe(false);
    expect(isDownloadableAttachment({ ...record, storage_path: `${sender}/../x` }, sender)).toBe(false);
  });
});

describe('sending with files', () => {
  function fakeClient(failUploadAt = -1) {
    const calls: Array<[string, unknown]> = [];
    let uploads = 0;
    const client = {
      rpc: async (name: string, args: unknown) => {
        calls.push([name, args]);
        return { error: null };
      },
      storage: {
        from: () => ({
          upload: async () => (uploads++ === failUploadAt ? { error: { message: '' } } : { error: null }),
        }),
      },
    };
    return { client: client as never, calls };
  }
  const file = (name: string) => new File(['abc'], name, { type: 'text/plain' });

  it('releases every upload of the batch when the send fails, and links them when it succeeds', async () => {
    const failed = fakeClient();
    const result = await sendMessageWithAttachments({
      client: failed.client, files: [file('a'), file('b')], senderUserId: sender,
      context: { conversation: 'dm', recipientUserId: 'peer' }, send: async () => null,
    });
    expect(result).toEqual({ ok: false, alert: { title: 'Attachment failed', message: 'Message failed before attachments could be linked.' } });
    const release = failed.calls.find(([n]) => n === 'release_message_attachments')![1] as { p_attachment_ids: string[] };
    expect(release.p_attachment_ids).toHaveLength(2);

    const ok = fakeClient();
    let sent: EncryptedMessageAttachment[] = [];
    await sendMessageWithAttachments({
      client: ok.client, files: [file('a')], senderUserId: sender,
      context: { conversation: 'channel', serverId: '4', channelId: '9' }, send: async (a) => ((sent = a), 77),
    });
    expect(sent[0]).toMatchObject({ name: 'a', size: 3, storage_path: `${sender}/${sent[0].id}` });
    expect(ok.calls.at(-1)).toEqual(['finalize_message_attachments', { p_attachment_ids: [sent[0].id], p_context: 'channel', p_message_id: 77 }]);
  });

  it('an upload error with an empty message reads "Attachment upload failed."', async () => {
    const { client, calls } = fakeClient(1);
    const result = await sendMessageWithAttachments({
      client, files: [file('a'), file('b')], senderUserId: sender, context: { conversation: 'dm', recipientUserId: 'p' }, send: async () => 1,
    });
    expect(result).toEqual({ ok: false, alert: { title: 'Attachment failed', message: 'Attachment upload failed.' } });
    expect(calls.filter(([n]) => n === 'release_message_attachments')).toHaveLength(2); // the failed one, then the batch
    expect(attachmentFailureText({ code: 1 })).toBe('{"code":1}');
  });
});

describe('sealed objects in pieces', () => {
  const CHUNK = 64;
  const subtle = globalThis.crypto.subtle;

  /** Storage that keeps what was uploaded and serves it back as a stream in `piece`-byte reads. */
  function storageClient(piece = 7, change?: (stored: Uint8Array) => Uint8Array) {
    const calls: string[] = [];
    let stored = new Uint8Array(0);
    const client = {
      rpc: async (name: string) => (calls.push(name), { error: null }),
      storage: {
        from: () => ({
          upload: async (_path: string, body: Blob) => {
            calls.push('upload');
            stored = new Uint8Array(await body.arrayBuffer());
            return { error: null };
          },
          download: () => ({
            asStream: async () => {
              const bytes = change ? change(stored) : stored;
              let at = 0;
              const data = new ReadableStream<Uint8Array>({
                pull(controller) {
                  if (at >= bytes.length) return controller.close();
                  controller.enqueue(bytes.slice(at, (at += piece)));
                },
              });
              return { data, error: null };
            },
          }),
        }),
      },
    };
    return { client: client as never, calls, stored: () => stored };
  }

  function random(n: number): Uint8Array<ArrayBuffer> {
    return globalThis.crypto.getRandomValues(new Uint8Array(n));
  }

  async function send(client: never, plain: Uint8Array<ArrayBuffer>, extra: { isCancelled?: () => boolean } = {}) {
    return encryptAndUploadMessageAttachment(client, {
      file: new File([plain], 'f.bin'), senderUserId: sender, context: { conversation: 'dm', recipientUserId: 'p' }, chunkBytes: CHUNK, ...extra,
    });
  }

  it.each([0, 1, CHUNK - 1, CHUNK, CHUNK + 1, 5 * CHUNK + 9])(
    '%d bytes: stored exactly as the one-shot seal, which the one-shot path and the streamed download both open',
    async (size) => {
      const plain = random(size);
      const storage = storageClient(size > 100 ? 23 : 5);
      const record = await send(storage.client, plain);
      const key = await subtle.importKey('raw', base64ToBytes(record.key_base64), 'AES-GCM', false, ['encrypt', 'decrypt']);
      const iv = base64ToBytes(record.iv_base64);
      expect(Buffer.from(storage.stored())).toEqual(Buffer.from(await subtle.encrypt({ name: 'AES-GCM', iv }, key, plain)));
      expect(Buffer.from(await subtle.decrypt({ name: 'AES-GCM', iv }, key, storage.stored()))).toEqual(Buffer.from(plain));

      const opened = await downloadAndDecryptMessageAttachment(storage.client, { ...record, mime_type: 'video/mp4' }, CHUNK);
      expect(opened.type).toBe('video/mp4');
      expect(Buffer.from(await opened.arrayBuffer())).toEqual(Buffer.from(plain));
    },
  );

  it.each<[string, (stored: Uint8Array) => Uint8Array]>([
    ['a changed tag', (b) => b.map((x, i) => (i === b.length - 1 ? x ^ 1 : x))],
    ['a changed ciphertext byte in a later piece', (b) => b.map((x, i) => (i === CHUNK + 2 ? x ^ 0x40 : x))],
    ['a dropped last byte', (b) => b.slice(0, -1)],
    ['a piece appended', (b) => Uint8Array.from([...b, ...b.subarray(0, CHUNK)])],
    ['an object shorter than a tag', (b) => b.slice(0, 10)],
  ])('%s fails as a wrong tag does and yields no content', async (_, change) => {
    const plain = random(3 * CHUNK + 5);
    const storage = storageClient(11, change);
    const record = await send(storage.client, plain);
    await expect(downloadAndDecryptMessageAttachment(storage.client, record, CHUNK)).rejects.toMatchObject({ name: 'OperationError' });
  });

  it('refuses an object larger than its record says', async () => {
    const storage = storageClient(CHUNK);
    const record = await send(storage.client, random(40 * CHUNK));
    await expect(downloadAndDecryptMessageAttachment(storage.client, { ...record, size: 1 }, CHUNK)).rejects.toMatchObject({ name: 'OperationError' });
  });

  it('stops reading an object larger than the bucket allows', async () => {
    const key = random(32);
    const iv = random(12);
    let reads = 0;
    const endless = new ReadableStream<Uint8Array>({ pull: (c) => (reads++, c.enqueue(new Uint8Array(CHUNK))) });
    const opening = openSealedStream(endless, await AesGcmStream.open(key, iv), { type: 'x', chunkBytes: CHUNK, maxBytes: 10 * CHUNK });
    await expect(opening).rejects.toMatchObject({ name: 'OperationError' });
    expect(reads).toBeLessThan(20);
  });

  it('a cancel while encrypting releases the reservation and uploads nothing', async () => {
    const storage = storageClient();
    let asked = 0;
    await expect(send(storage.client, random(10 * CHUNK), { isCancelled: () => ++asked > 2 })).rejects.toThrow('Upload cancelled.');
    expect(storage.calls).toEqual(['reserve_message_attachment_upload', 'release_message_attachments']);
  });
});
