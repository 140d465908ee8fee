// Encrypted message attachments: each file is sealed on this device with its own AES-256-GCM key and stored as
// an opaque object; the key travels inside the (end-to-end encrypted) message text.
import type { SupabaseClient } from '@supabase/supabase-js';
import { base64ToBytes, bytesToBase64 } from '../runtime/base64';
import { isDesktopHostRuntime } from '../runtime/host';
import { formatUploadLimit, getServerTypeUploadLimitBytes } from '../servers/catalog';
import type { EncryptedMessageAttachment } from './messageModel';

export const MESSAGE_ATTACHMENT_BUCKET = 'message-attachments';
export const TEXT_PREVIEW_MAX_BYTES = 262_144;
export const TEXT_PREVIEW_CHARS = 1_800;
export const TEXT_VIEWER_CHARS = 12_000;
export const DOWNLOAD_URL_LIFETIME_MS = 30_000;
/**
 * WebCrypto seals a file in one piece, so the page holds the plaintext and the ciphertext together; above this
 * size a file is refused before anything is reserved or uploaded.
 */
export const IN_MEMORY_ATTACHMENT_MAX_BYTES = 256 * 1024 * 1024;

const MIB = 1_048_576;
const ACCOUNT_TIER_LIMITS: Record<string, number> = { bronze: 25 * MIB, silver: 100 * MIB, gold: 500 * MIB, platinum: 1024 * MIB };

export function getAccountTierUploadLimitBytes(tier: unknown): number {
  return ACCOUNT_TIER_LIMITS[String(tier ?? '').toLowerCase()] ?? ACCOUNT_TIER_LIMITS.bronze;
}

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
  for (const file of files) {
    if (file.size > IN_MEMORY_ATTACHMENT_MAX_BYTES) {
      return {
        title: 'Attachment too large',
        message: `${file.name || 'Attachment'} is over the ${formatUploadLimit(IN_MEMORY_ATTACHMENT_MAX_BYTES)} that can be encrypted in this app.`,
      };
    }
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

export interface UploadableFile {
  name: string;
  type: string;
  size: number;
  arrayBuffer(): Promise<ArrayBuffer>;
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

export async function encryptAndUploadMessageAttachment(
  client: SupabaseClient,
  input: { file: UploadableFile; senderUserId: string; context: AttachmentContext; onPhase?: (phase: UploadPhase) => void },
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

  input.onPhase?.('encrypting');
  const key = await crypto.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
  const iv = globalThis.crypto.getRandomValues(new Uint8Array(12));
  let sealed: ArrayBuffer | null = await crypto.encrypt({ name: 'AES-GCM', iv }, key, await file.arrayBuffer());

  input.onPhase?.('uploading');
  const { error: uploadError } = await client.storage
    .from(MESSAGE_ATTACHMENT_BUCKET)
    .upload(storagePath, new Blob([sealed]), { contentType: 'application/octet-stream', upsert: false });
  sealed = null;
  if (uploadError) {
    await client.rpc('release_message_attachments', { p_attachment_ids: [id] }).then(() => undefined, () => undefined);
    throw uploadError;
  }
  const raw = new Uint8Array(await crypto.exportKey('raw', key));
  input.onPhase?.('done');
  return {
    kind: 'file',
    id,
    storage_bucket: MESSAGE_ATTACHMENT_BUCKET,
    storage_path: storagePath,
    name,
    mime_type: mimeType,
    size: file.size,
    key_base64: bytesToBase64(raw),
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

export async function downloadAndDecryptMessageAttachment(client: SupabaseClient, attachment: EncryptedMessageAttachment): Promise<Blob> {
  const crypto = subtle();
  const key64 = new Uint8Array(base64ToBytes(attachment.key_base64));
  const iv = new Uint8Array(base64ToBytes(attachment.iv_base64));
  if (key64.length !== 32 || iv.length !== 12) throw new Error('Attachment key is invalid.');
  const { data, error } = await client.storage.from(attachment.storage_bucket).download(attachment.storage_path);
  if (error || !data) throw error ?? new Error('Attachment download failed.');
  const key = await crypto.importKey('raw', key64, { name: 'AES-GCM' }, false, ['decrypt']);
  const plain = await crypto.decrypt({ name: 'AES-GCM', iv }, key, await data.arrayBuffer());
  return new Blob([plain], { type: attachment.mime_type || 'application/octet-stream' });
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
  onProgress?: (index: number, phase: UploadPhase) => void;
  log?: (message: string, error: unknown) => void;
  isCancelled?: () => boolean;
}): Promise<{ ok: true } | { ok: false; alert: AttachmentAlert | null }> {
  const uploaded: EncryptedMessageAttachment[] = [];
  let messageId: string | number | null | undefined;
  try {
    for (const [index, file] of input.files.entries()) {
      if (input.isCancelled?.()) throw new Error('Upload cancelled.');
      uploaded.push(
        await encryptAndUploadMessageAttachment(input.client, {
          file,
          senderUserId: input.senderUserId,
          context: input.context,
          onPhase: (phase) => input.onProgress?.(index, phase),
        }),
      );
    }
    if (input.isCancelled?.()) throw new Error('Upload cancelled.');
    messageId = await input.send(uploaded);
    if (messageId == null) throw new Error('Message failed before attachments could be linked.');
  } catch (error) {
    await deletePendingMessageAttachments(input.client, uploaded).catch(() => undefined);
    const cancelled = error instanceof Error && error.message === 'Upload cancelled.';
    return { ok: false, alert: cancelled ? null : { title: 'Attachment failed', message: attachmentFailureText(error) } };
  }
  try {
    await finalizeMessageAttachments(input.client, uploaded, { conversation: input.context.conversation, messageId });
  } catch (error) {
    input.log?.(input.context.conversation === 'dm' ? 'Failed to finalize DM attachments' : 'Failed to finalize channel attachments', error);
  }
  return { ok: true };
}
