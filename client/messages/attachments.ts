// Encrypted message attachments: each file is sealed on this device with its own AES-256-GCM key and stored as
// an opaque object; the key travels inside the (end-to-end encrypted) message text.
import type { SupabaseClient } from '@supabase/supabase-js';
import { base64ToBytes, bytesToBase64 } from '../runtime/base64';
import { getAccountTierUploadLimitBytes } from '../economy/tokens';
import { isDesktopHostRuntime } from '../runtime/host';
import { formatUploadLimit, getServerTypeUploadLimitBytes } from '../servers/catalog';
import { AesGcmStream, authenticationFailure, GCM_TAG_BYTES } from '../crypto/streamingAesGcm';
import { openSealedStaging, type SealedStaging } from './attachmentStaging';
import type { EncryptedMessageAttachment } from './messageModel';

export const MESSAGE_ATTACHMENT_BUCKET = 'message-attachments';
export const TEXT_PREVIEW_MAX_BYTES = 262_144;
export const TEXT_PREVIEW_CHARS = 1_800;
export const TEXT_VIEWER_CHARS = 12_000;
export const DOWNLOAD_URL_LIFETIME_MS = 30_000;
/** Files are sealed and opened in pieces of this size (a whole number of AES blocks). */
export const ATTACHMENT_CHUNK_BYTES = 4 * 1_048_576;
/** The largest object the bucket takes: the largest upload limit plus the tag. */
export const MAX_ATTACHMENT_OBJECT_BYTES = 1_073_741_824 + GCM_TAG_BYTES;

/** The per-message limit: the account tier's, and in a channel the larger of it and the server type's. */
export function attachmentUploadLimit(tier: unknown, serverType?: unknown, inChannel = false): number {
  const own = getAccountTierUploadLimitBytes(tier);
  return inChannel ? Math.max(own, getServerTypeUploadLimitBytes(serverType)) : own;
}

export interface AttachmentAlert {
  title: string;
  message: string;
}

export interface PendingFileLike {
  name: string;
  size: number;
}

/** The alert that stops a send, or null when the files fit. */
export function checkAttachmentLimits(files: ReadonlyArray<PendingFileLike>, limit: number): AttachmentAlert | null {
  for (const file of files) {
    if (file.size > limit) {
      return { title: 'Attachment too large', message: `${file.name || 'Attachment'} is over the ${formatUploadLimit(limit)} upload limit.` };
    }
  }
  const total = files.reduce((sum, f) => sum + f.size, 0);
  if (total > limit) {
    return {
      title: 'Attachments too large',
      message: `Selected files total ${formatUploadLimit(total)}. This conversation allows ${formatUploadLimit(limit)} per message.`,
    };
  }
  return null;
}

export type AttachmentKind = 'image' | 'video' | 'audio' | 'pdf' | 'text' | 'file';

const KIND_TABLE: Array<[Exclude<AttachmentKind, 'text' | 'file'>, string[], string[]]> = [
  ['image', ['image/png', 'image/jpeg', 'image/jpg', 'image/gif', 'image/webp', 'image/bmp', 'image/svg+xml'], ['.png', '.jpg', '.jpeg', '.gif', '.webp', '.bmp', '.svg']],
  ['video', ['video/mp4', 'video/webm', 'video/ogg', 'video/quicktime'], ['.mp4', '.webm', '.ogg', '.mov']],
  ['audio', ['audio/mpeg', 'audio/mp3', 'audio/ogg', 'audio/wav', 'audio/webm', 'audio/flac'], ['.mp3', '.ogg', '.wav', '.webm', '.flac']],
  ['pdf', ['application/pdf'], ['.pdf']],
];
const TEXT_ENDINGS = ['.txt', '.md', '.markdown', '.csv', '.json', '.js', '.jsx', '.ts', '.tsx', '.css', '.html', '.sql', '.log', '.xml', '.yaml', '.yml'];

/** Images the desktop host's engine would decode with extra risk (a document with its own scripts and references). */
function isVectorImage(mime: string, name: string): boolean {
  return mime === 'image/svg+xml' || name.endsWith('.svg') || name.endsWith('.svgz');
}

/** How an attachment is shown; in the desktop host vector images are offered as files, never previewed inline. */
export function attachmentKind(
  attachment: { name?: unknown; mime_type?: unknown; size?: unknown },
  inDesktopHost: boolean = isDesktopHostRuntime(),
): AttachmentKind {
  const mime = String(attachment.mime_type ?? '').toLowerCase().trim();
  const name = String(attachment.name ?? '').toLowerCase().trim();
  if (inDesktopHost && isVectorImage(mime, name)) return 'file';
  for (const [kind, mimes, endings] of KIND_TABLE) {
    if (mimes.includes(mime) || endings.some((e) => name.endsWith(e))) return kind;
  }
  const size = Number(attachment.size);
  if (size <= TEXT_PREVIEW_MAX_BYTES && (mime.startsWith('text/') || TEXT_ENDINGS.some((e) => name.endsWith(e)))) return 'text';
  return 'file';
}

export function formatAttachmentSize(bytes: unknown): string {
  let value = Number(bytes);
  if (!Number.isFinite(value) || value <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const shown = value >= 10 || unit === 0 ? String(Math.round(value)) : value.toFixed(1);
  return `${shown} ${units[unit]}`;
}

/** A descriptor's path is its sender's folder and its own id; anything else is not downloaded. */
export function isDownloadableAttachment(attachment: EncryptedMessageAttachment, senderUserId: string | null | undefined): boolean {
  return (
    attachment.storage_bucket === MESSAGE_ATTACHMENT_BUCKET &&
    !!senderUserId &&
    attachment.storage_path === `${senderUserId}/${attachment.id}` &&
    /^[0-9a-zA-Z-]{1,64}$/.test(attachment.id)
  );
}

// --- Upload -----------------------------------------------------------------------------------------------

export type AttachmentContext =
  | { conversation: 'channel'; serverId: string | number; channelId: string | number }
  | { conversation: 'dm'; recipientUserId: string };

/** A file to send: read in slices, so it never has to be in the page whole. */
export interface UploadableFile {
  name: string;
  type: string;
  size: number;
  slice(start?: number, end?: number): Blob;
}

function subtle(): SubtleCrypto {
  const s = globalThis.crypto?.subtle;
  if (!s) throw new Error('Encrypted attachments require WebCrypto.');
  return s;
}

function newAttachmentId(): string {
  if (typeof globalThis.crypto?.randomUUID === 'function') return globalThis.crypto.randomUUID();
  const alphabet = '0123456789abcdefghijklmnopqrstuvwxyz';
  const random = globalThis.crypto.getRandomValues(new Uint8Array(10));
  return `${Date.now()}-${Array.from(random, (b) => alphabet[b % 36]).join('')}`;
}

export type UploadPhase = 'reserving' | 'encrypting' | 'uploading' | 'done';

const CANCELLED = 'Upload cancelled.';

/**
 * Seals `file` piece by piece into the stored format (ciphertext, then the tag), writing each sealed piece to
 * `staging` as it is made, so the page holds about two pieces at a time whatever the file's size.
 */
export async function sealFileInPieces(
  file: UploadableFile,
  gcm: AesGcmStream,
  staging: SealedStaging,
  options: { chunkBytes?: number; onProgress?: (fraction: number) => void; isCancelled?: () => boolean } = {},
): Promise<Blob> {
  const chunk = options.chunkBytes ?? ATTACHMENT_CHUNK_BYTES;
  const read = async (at: number) => {
    const expected = Math.min(chunk, file.size - at);
    const plain = new Uint8Array(await file.slice(at, at + expected).arrayBuffer());
    if (plain.length !== expected) throw new Error('The file changed while it was being encrypted.');
    return plain;
  };
  try {
    // The next piece is read while this one is sealed, and the last sealed one is still being written.
    let next = file.size > 0 ? read(0) : null;
    let writing: Promise<void> = Promise.resolve();
    for (let at = 0; next; at += chunk) {
      const plain = await next;
      next = at + chunk < file.size ? read(at + chunk) : null;
      next?.catch(() => undefined); // awaited on the next turn
      if (options.isCancelled?.()) throw new Error(CANCELLED);
      const sealed = await gcm.encrypt(plain);
      await writing;
      writing = staging.write(sealed);
      writing.catch(() => undefined); // awaited on the next turn
      options.onProgress?.((at + plain.length) / file.size);
    }
    await writing;
    await staging.write(await gcm.tag());
    return await staging.close();
  } catch (error) {
    gcm.wipe();
    throw error;
  }
}

export async function encryptAndUploadMessageAttachment(
  client: SupabaseClient,
  input: {
    file: UploadableFile;
    senderUserId: string;
    context: AttachmentContext;
    onPhase?: (phase: UploadPhase) => void;
    onEncrypted?: (fraction: number) => void;
    isCancelled?: () => boolean;
    chunkBytes?: number;
  },
): Promise<EncryptedMessageAttachment> {
  const { file, senderUserId, context } = input;
  const crypto = subtle();
  const id = newAttachmentId();
  const storagePath = `${senderUserId}/${id}`;
  const name = file.name || 'attachment';
  const mimeType = file.type || 'application/octet-stream';
  input.onPhase?.('reserving');
  const { error: reserveError } = await client.rpc('reserve_message_attachment_upload', {
    p_attachment_id: id,
    p_context: context.conversation,
    p_server_id: context.conversation === 'channel' ? Number(context.serverId) : null,
    p_channel_id: context.conversation === 'channel' ? Number(context.channelId) : null,
    p_recipient_id: context.conversation === 'dm' ? context.recipientUserId : null,
    p_storage_path: storagePath,
    p_file_name: name,
    p_mime_type: mimeType,
    p_size_bytes: file.size,
  });
  if (reserveError) throw reserveError;

  let keyBase64: string;
  const iv = globalThis.crypto.getRandomValues(new Uint8Array(12));
  try {
    input.onPhase?.('encrypting');
    const key = await crypto.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
    const raw = new Uint8Array(await crypto.exportKey('raw', key));
    let gcm: AesGcmStream;
    try {
      gcm = await AesGcmStream.open(raw, iv);
      keyBase64 = bytesToBase64(raw);
    } finally {
      raw.fill(0);
    }
    const staging = await openSealedStaging(file.size);
    try {
      const sealed = await sealFileInPieces(file, gcm, staging, {
        chunkBytes: input.chunkBytes,
        onProgress: input.onEncrypted,
        isCancelled: input.isCancelled,
      });
      if (input.isCancelled?.()) throw new Error(CANCELLED);
      input.onPhase?.('uploading');
      const { error: uploadError } = await client.storage
        .from(MESSAGE_ATTACHMENT_BUCKET)
        .upload(storagePath, sealed, { contentType: 'application/octet-stream', upsert: false });
      if (uploadError) throw uploadError;
    } finally {
      await staging.discard();
    }
  } catch (error) {
    await client.rpc('release_message_attachments', { p_attachment_ids: [id] }).then(() => undefined, () => undefined);
    throw error;
  }
  input.onPhase?.('done');
  return {
    kind: 'file',
    id,
    storage_bucket: MESSAGE_ATTACHMENT_BUCKET,
    storage_path: storagePath,
    name,
    mime_type: mimeType,
    size: file.size,
    key_base64: keyBase64,
    iv_base64: bytesToBase64(iv),
  };
}

export async function finalizeMessageAttachments(
  client: SupabaseClient,
  attachments: ReadonlyArray<EncryptedMessageAttachment>,
  target: { conversation: 'channel' | 'dm'; messageId: string | number },
): Promise<void> {
  if (attachments.length === 0) return;
  const { error } = await client.rpc('finalize_message_attachments', {
    p_attachment_ids: attachments.map((a) => a.id),
    p_context: target.conversation,
    p_message_id: Number(target.messageId),
  });
  if (error) throw error;
}

export async function deletePendingMessageAttachments(client: SupabaseClient, attachments: ReadonlyArray<EncryptedMessageAttachment>): Promise<void> {
  if (attachments.length === 0) return;
  const { error } = await client.rpc('release_message_attachments', { p_attachment_ids: attachments.map((a) => a.id) });
  if (error) throw error;
}

// --- Download ---------------------------------------------------------------------------------------------

/**
 * Collects opened pieces into one Blob through the platform's stream-to-Blob path (a Response body), which the
 * browser fills in its blob store and moves to disk when large, instead of keeping each piece in memory.
 */
interface OpenedContent {
  write(piece: Uint8Array<ArrayBuffer>): Promise<void>;
  finish(type: string): Promise<Blob>;
  abandon(error: unknown): Promise<void>;
}

function streamedBlob(): OpenedContent {
  const { readable, writable } = new TransformStream<Uint8Array<ArrayBuffer>, Uint8Array<ArrayBuffer>>();
  const whole = new Response(readable).blob();
  whole.catch(() => undefined); // read in finish or dropped in abandon
  const writer = writable.getWriter();
  return {
    write: (piece) => writer.write(piece),
    async finish(type) {
      await writer.close();
      const blob = await whole;
      return blob.slice(0, blob.size, type); // the type is not sent as a header, where odd text would throw
    },
    async abandon(error) {
      await writer.abort(error).catch(() => undefined);
      await whole.catch(() => undefined);
    },
  };
}

/** An object of one piece is simply kept as it is opened. */
function smallBlob(): OpenedContent {
  let parts: Uint8Array<ArrayBuffer>[] = [];
  return {
    write: async (piece) => void parts.push(piece),
    finish: async (type) => new Blob(parts, { type }),
    abandon: async () => void (parts = []),
  };
}

/**
 * Opens a stored object read from `source`: pieces are decrypted as they arrive while the tag is checked over the
 * whole; the content is handed out only once the tag matched. A wrong tag, a truncated object or one larger than
 * the bucket allows fails like a one-shot decryption and releases nothing.
 */
export async function openSealedStream(
  source: ReadableStream<Uint8Array>,
  gcm: AesGcmStream,
  options: { type: string; chunkBytes?: number; maxBytes?: number; sizeHint?: number },
): Promise<Blob> {
  const chunkBytes = options.chunkBytes ?? ATTACHMENT_CHUNK_BYTES;
  const maxBytes = options.maxBytes ?? MAX_ATTACHMENT_OBJECT_BYTES;
  const reader = source.getReader();
  const out = options.sizeHint != null && options.sizeHint <= chunkBytes ? smallBlob() : streamedBlob();
  // Holds up to one piece plus the last 16 bytes seen, which may be the tag.
  let pending = new Uint8Array(chunkBytes + GCM_TAG_BYTES);
  let filled = 0;
  let total = 0;
  // One piece is opened and written while the next is read.
  let opening: Promise<void> = Promise.resolve();
  const open = async (piece: Uint8Array<ArrayBuffer>) => {
    await opening;
    opening = gcm.decrypt(piece).then((plain) => out.write(plain));
    opening.catch(() => undefined); // awaited on the next turn
  };
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > maxBytes) throw authenticationFailure();
      for (let at = 0; at < value.length; ) {
        const n = Math.min(value.length - at, pending.length - filled);
        pending.set(value.subarray(at, at + n), filled);
        filled += n;
        at += n;
        if (filled === pending.length) {
          // A fresh buffer each time: the piece handed over may still be being hashed.
          const full = pending;
          pending = new Uint8Array(chunkBytes + GCM_TAG_BYTES);
          pending.set(full.subarray(chunkBytes));
          filled = GCM_TAG_BYTES;
          await open(full.subarray(0, chunkBytes));
        }
      }
    }
    if (filled < GCM_TAG_BYTES) throw authenticationFailure();
    const rest = pending.subarray(0, filled - GCM_TAG_BYTES);
    if (rest.length > 0) await open(rest);
    await opening;
    if (!(await gcm.verify(pending.subarray(filled - GCM_TAG_BYTES, filled)))) throw authenticationFailure();
    return await out.finish(options.type);
  } catch (error) {
    gcm.wipe();
    await out.abandon(error);
    await reader.cancel().catch(() => undefined);
    throw error;
  }
}

export async function downloadAndDecryptMessageAttachment(
  client: SupabaseClient,
  attachment: EncryptedMessageAttachment,
  chunkBytes = ATTACHMENT_CHUNK_BYTES,
): Promise<Blob> {
  subtle();
  const raw = base64ToBytes(attachment.key_base64);
  const iv = base64ToBytes(attachment.iv_base64);
  try {
    if (raw.length !== 32 || iv.length !== 12) throw new Error('Attachment key is invalid.');
    const { data, error } = await client.storage.from(attachment.storage_bucket).download(attachment.storage_path).asStream();
    if (error || !data) throw error ?? new Error('Attachment download failed.');
    const gcm = await AesGcmStream.open(raw, iv);
    raw.fill(0);
    // The record's size bounds what is read (an object of another size is not this record's) and sizes the
    // piece buffer, so a small file needs no buffer of full size.
    const piece = Math.min(chunkBytes, Math.max(1, Math.ceil(attachment.size / 16)) * 16);
    return await openSealedStream(data, gcm, {
      type: attachment.mime_type || 'application/octet-stream',
      chunkBytes: piece,
      maxBytes: Math.min(MAX_ATTACHMENT_OBJECT_BYTES, attachment.size + GCM_TAG_BYTES),
      sizeHint: attachment.size,
    });
  } finally {
    raw.fill(0);
  }
}

/** Hands decrypted content to the platform's save-as download. */
export function openDecryptedAttachment(content: Blob, name: string): void {
  if (typeof document === 'undefined' || typeof URL?.createObjectURL !== 'function') {
    throw new Error('Attachment downloads are only available on desktop/web right now.');
  }
  const url = URL.createObjectURL(content);
  const link = document.createElement('a');
  link.href = url;
  link.download = name || 'attachment';
  link.rel = 'noopener';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_URL_LIFETIME_MS);
}

// --- Sending ----------------------------------------------------------------------------------------------

/** The text shown for a failed attachment send. */
export function attachmentFailureText(error: unknown): string {
  if (error instanceof Error || (error && typeof error === 'object' && 'message' in error)) {
    const message = (error as { message?: unknown }).message;
    return typeof message === 'string' && message ? message : 'Attachment upload failed.';
  }
  if (typeof error === 'string') return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/**
 * Uploads every file, sends the message with their records and links them to it. Any failure before the message
 * is stored releases every upload of the batch; a failed link only logs.
 */
export async function sendMessageWithAttachments(input: {
  client: SupabaseClient;
  files: ReadonlyArray<UploadableFile>;
  senderUserId: string;
  context: AttachmentContext;
  send: (attachments: EncryptedMessageAttachment[]) => Promise<string | number | null | undefined>;
  onProgress?: (index: number, phase: UploadPhase, encrypted?: number) => void;
  log?: (message: string, error: unknown) => void;
  isCancelled?: () => boolean;
}): Promise<{ ok: true } | { ok: false; alert: AttachmentAlert | null }> {
  const uploaded: EncryptedMessageAttachment[] = [];
  let messageId: string | number | null | undefined;
  try {
    for (const [index, file] of input.files.entries()) {
      if (input.isCancelled?.()) throw new Error(CANCELLED);
      uploaded.push(
        await encryptAndUploadMessageAttachment(input.client, {
          file,
          senderUserId: input.senderUserId,
          context: input.context,
          onPhase: (phase) => input.onProgress?.(index, phase),
          onEncrypted: (fraction) => input.onProgress?.(index, 'encrypting', fraction),
          isCancelled: input.isCancelled,
        }),
      );
    }
    if (input.isCancelled?.()) throw new Error(CANCELLED);
    messageId = await input.send(uploaded);
    if (messageId == null) throw new Error('Message failed before attachments could be linked.');
  } catch (error) {
    await deletePendingMessageAttachments(input.client, uploaded).catch(() => undefined);
    const cancelled = error instanceof Error && error.message === CANCELLED;
    return { ok: false, alert: cancelled ? null : { title: 'Attachment failed', message: attachmentFailureText(error) } };
  }
  try {
    await finalizeMessageAttachments(input.client, uploaded, { conversation: input.context.conversation, messageId });
  } catch (error) {
    input.log?.(input.context.conversation === 'dm' ? 'Failed to finalize DM attachments' : 'Failed to finalize channel attachments', error);
  }
  return { ok: true };
}
