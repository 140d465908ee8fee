// The benchmark page: the client's own attachment code and the client library, driven by measure.ts through
// `window.bench`. Each operation answers its time in milliseconds, measured in the page.
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import { AesGcmStream } from '../../../client/crypto/streamingAesGcm';
import {
  downloadAndDecryptMessageAttachment,
  encryptAndUploadMessageAttachment,
  MESSAGE_ATTACHMENT_BUCKET,
  sealFileInPieces,
} from '../../../client/messages/attachments';
import { openSealedStaging } from '../../../client/messages/attachmentStaging';
import type { EncryptedMessageAttachment } from '../../../client/messages/messageModel';

let client: SupabaseClient;
let userId = '';
let peerId = '';
let kept: Blob | null = null;

function file(): File {
  const f = (document.getElementById('file') as HTMLInputElement).files?.[0];
  if (!f) throw new Error('no file chosen');
  return f;
}

async function timed(work: () => Promise<unknown>): Promise<number> {
  const started = performance.now();
  await work();
  return performance.now() - started;
}

const bench = {
  async setup(url: string, anonKey: string, session: { access_token: string; refresh_token: string }, user: string, peer: string) {
    client = createClient(url, anonKey, { auth: { persistSession: false, autoRefreshToken: false } });
    const { error } = await client.auth.setSession(session);
    if (error) throw error;
    userId = user;
    peerId = peer;
  },
  async encryptedUpload(): Promise<{ ms: number; record: EncryptedMessageAttachment }> {
    let record!: EncryptedMessageAttachment;
    const ms = await timed(async () => {
      record = await encryptAndUploadMessageAttachment(client, { file: file(), senderUserId: userId, context: { conversation: 'dm', recipientUserId: peerId } });
    });
    return { ms, record };
  },
  async encryptedDownload(record: EncryptedMessageAttachment): Promise<{ ms: number; size: number }> {
    let size = 0;
    const ms = await timed(async () => {
      kept = await downloadAndDecryptMessageAttachment(client, record);
      size = kept.size;
    });
    kept = null;
    return { ms, size };
  },
  /** The same bytes without encryption, behind the same reservation. */
  async plainUpload(): Promise<{ ms: number; id: string; path: string }> {
    const id = crypto.randomUUID();
    const path = `${userId}/${id}`;
    const f = file();
    const ms = await timed(async () => {
      const reserved = await client.rpc('reserve_message_attachment_upload', {
        p_attachment_id: id, p_context: 'dm', p_server_id: null, p_channel_id: null, p_recipient_id: peerId,
        p_storage_path: path, p_file_name: f.name, p_mime_type: 'application/octet-stream', p_size_bytes: f.size,
      });
      if (reserved.error) throw reserved.error;
      const { error } = await client.storage.from(MESSAGE_ATTACHMENT_BUCKET).upload(path, f, { contentType: 'application/octet-stream' });
      if (error) throw error;
    });
    return { ms, id, path };
  },
  async plainDownload(path: string): Promise<{ ms: number; size: number }> {
    let size = 0;
    const ms = await timed(async () => {
      const { data, error } = await client.storage.from(MESSAGE_ATTACHMENT_BUCKET).download(path);
      if (error || !data) throw error ?? new Error('no data');
      kept = data;
      size = data.size;
    });
    kept = null;
    return { ms, size };
  },
  /** Sealing alone, in pieces as the upload does. */
  async sealInPieces(): Promise<{ ms: number }> {
    const ms = await timed(async () => {
      const gcm = await AesGcmStream.open(crypto.getRandomValues(new Uint8Array(32)), crypto.getRandomValues(new Uint8Array(12)));
      const staging = await openSealedStaging(file().size);
      kept = await sealFileInPieces(file(), gcm, staging);
      await staging.discard();
    });
    kept = null;
    return { ms };
  },
  /** Sealing alone in one WebCrypto call over the whole file (the earlier way). */
  async sealOneShot(): Promise<{ ms: number }> {
    const ms = await timed(async () => {
      const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt']);
      const iv = crypto.getRandomValues(new Uint8Array(12));
      kept = new Blob([await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, await file().arrayBuffer())]);
    });
    kept = null;
    return { ms };
  },
  async release(id: string) {
    const { error } = await client.rpc('release_message_attachments', { p_attachment_ids: [id] });
    if (error) throw error;
  },
};

(window as unknown as { bench: typeof bench }).bench = bench;
