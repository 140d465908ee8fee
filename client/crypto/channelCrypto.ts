// Channel packet formats and their sealing: the channel key (AES-256-GCM, no additional data) and the per-message
// sidechain key (AES-256-GCM bound to root id, event id and event type).

import { base64ToBytes, bytesToBase64 } from '../runtime/base64';

export const CHANNEL_CIPHERTEXT_PLACEHOLDER = 'You should not be seeing this message client-side';
export const NO_SUBTLE_CHANNEL =
  'WebCrypto SubtleCrypto is unavailable on this client. Channel encryption requires a secure browser context with crypto.subtle support.';

const env = ((import.meta as ImportMeta).env ?? {}) as Record<string, string | undefined>;
/** Opens the additional data of every sidechain encryption; a build setting, the same on every client. */
export const SIDECHAIN_AAD_LABEL = (env.HALVANE_SIDECHAIN_AAD_LABEL?.trim() || 'halvane-sidechain-v1').replace(/:?$/, ':');

export const SIDECHAIN_VERSION = 1;
export type SidechainEventType = 'edit' | 'react' | 'thread_comment';

export interface Sealed {
  ciphertext: string;
  iv: string;
}

export interface RootPacketEncrypted {
  from_user_id: string;
  from_device_id: number | null;
  thread: null;
  'replying to': null;
  msg_content: string | null;
  msg_content_ciphertext: string | null;
  msg_content_iv: string | null;
  sidechain_key: string | null;
  sidechain_key_ciphertext: string | null;
  sidechain_key_iv: string | null;
  sidechain_version: number;
  reply_meta_ciphertext: string | null;
  reply_meta_iv: string | null;
  reply_meta: Record<string, unknown> | null;
  mls_message: string | null;
  mls_group_id: number | null;
  mls_epoch: number | null;
}

export interface RootPacket {
  unencrypted: { packet_type: 'root_message'; version: 2; msg_type: 'standard' };
  encrypted: RootPacketEncrypted;
}

export interface SidechainEventPacket {
  unencrypted: {
    packet_type: 'sidechain_event';
    version: 2;
    recipient: string;
    event_id: string;
    event_type: SidechainEventType;
  };
  sidechain_event: { root_message_id: string; nonce: string; ciphertext: string };
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

/** Fails with the platform text when the page has no cryptography facility (insecure context). */
export function requireChannelCrypto(): void {
  subtle();
}

function subtle(): SubtleCrypto {
  const facility = globalThis.crypto?.subtle;
  if (!facility) throw new Error(NO_SUBTLE_CHANNEL);
  return facility;
}

function randomBytes(length: number): Uint8Array {
  return globalThis.crypto.getRandomValues(new Uint8Array(length));
}

/** 32 random bytes, base64: a channel key or a sidechain key. */
export function generateSymmetricKey(): string {
  subtle();
  return bytesToBase64(randomBytes(32));
}

async function aesKey(keyBase64: string, usage: KeyUsage): Promise<CryptoKey> {
  return subtle().importKey('raw', base64ToBytes(keyBase64) as BufferSource, { name: 'AES-GCM' }, false, [usage]);
}

async function seal(keyBase64: string, text: string, additionalData?: string): Promise<Sealed> {
  const iv = randomBytes(12);
  const params: AesGcmParams = { name: 'AES-GCM', iv: iv as BufferSource };
  if (additionalData !== undefined) params.additionalData = encoder.encode(additionalData);
  const data = await subtle().encrypt(params, await aesKey(keyBase64, 'encrypt'), encoder.encode(text));
  return { ciphertext: bytesToBase64(new Uint8Array(data)), iv: bytesToBase64(iv) };
}

async function open(keyBase64: string, ciphertext: string, iv: string, additionalData?: string): Promise<string> {
  const params: AesGcmParams = { name: 'AES-GCM', iv: base64ToBytes(iv) as BufferSource };
  if (additionalData !== undefined) params.additionalData = encoder.encode(additionalData);
  const data = await subtle().decrypt(params, await aesKey(keyBase64, 'decrypt'), base64ToBytes(ciphertext) as BufferSource);
  return decoder.decode(data);
}

export function encryptWithChannelKey(keyBase64: string, text: string): Promise<Sealed> {
  return seal(keyBase64, text);
}

export function decryptWithChannelKey(keyBase64: string, ciphertext: string, iv: string): Promise<string> {
  return open(keyBase64, ciphertext, iv);
}

export function sidechainAdditionalData(rootMessageId: string, eventId: string, eventType: string): string {
  return `${SIDECHAIN_AAD_LABEL}${rootMessageId}:${eventId}:${eventType}`;
}

export async function encryptSidechainPayload(
  sidechainKey: string,
  rootMessageId: string,
  eventId: string,
  eventType: string,
  payload: unknown,
): Promise<{ nonce: string; ciphertext: string }> {
  const sealed = await seal(sidechainKey, JSON.stringify(payload), sidechainAdditionalData(rootMessageId, eventId, eventType));
  return { nonce: sealed.iv, ciphertext: sealed.ciphertext };
}

export async function decryptSidechainPayload(
  sidechainKey: string,
  rootMessageId: string,
  eventId: string,
  eventType: string,
  nonce: string,
  ciphertext: string,
): Promise<unknown> {
  return JSON.parse(await open(sidechainKey, ciphertext, nonce, sidechainAdditionalData(rootMessageId, eventId, eventType)));
}

export function buildRootPacket(encrypted: Partial<RootPacketEncrypted> & { from_user_id: string }): RootPacket {
  return {
    unencrypted: { packet_type: 'root_message', version: 2, msg_type: 'standard' },
    encrypted: {
      from_user_id: encrypted.from_user_id,
      from_device_id: encrypted.from_device_id ?? null,
      thread: null,
      'replying to': null,
      msg_content: encrypted.msg_content ?? null,
      msg_content_ciphertext: encrypted.msg_content_ciphertext ?? null,
      msg_content_iv: encrypted.msg_content_iv ?? null,
      sidechain_key: encrypted.sidechain_key ?? null,
      sidechain_key_ciphertext: encrypted.sidechain_key_ciphertext ?? null,
      sidechain_key_iv: encrypted.sidechain_key_iv ?? null,
      sidechain_version: SIDECHAIN_VERSION,
      reply_meta_ciphertext: encrypted.reply_meta_ciphertext ?? null,
      reply_meta_iv: encrypted.reply_meta_iv ?? null,
      reply_meta: encrypted.reply_meta ?? null,
      mls_message: encrypted.mls_message ?? null,
      mls_group_id: encrypted.mls_group_id ?? null,
      mls_epoch: encrypted.mls_epoch ?? null,
    },
  };
}

export function buildSidechainEventPacket(
  channelId: string | number,
  eventId: string,
  eventType: SidechainEventType,
  rootMessageId: string,
  sealed: { nonce: string; ciphertext: string },
): SidechainEventPacket {
  return {
    unencrypted: { packet_type: 'sidechain_event', version: 2, recipient: `channel:${channelId}`, event_id: eventId, event_type: eventType },
    sidechain_event: { root_message_id: rootMessageId, nonce: sealed.nonce, ciphertext: sealed.ciphertext },
  };
}

/** MLS plaintext of a root message. */
export function buildRootMlsPlaintext(text: string, reply: unknown, sidechainKey: string): string {
  return JSON.stringify({
    kind: 'root_message',
    body: { text },
    reply: reply ?? null,
    sidechain: { secret: sidechainKey, version: SIDECHAIN_VERSION },
  });
}

export interface ParsedMlsPlaintext {
  text: string;
  replyMeta: Record<string, unknown> | null;
  sidechainKey: string | null;
}

/** Reads an MLS plaintext: a root-message JSON gives its members, anything else is the text itself. */
export function parseRootMlsPlaintext(plaintext: string): ParsedMlsPlaintext {
  try {
    const parsed = JSON.parse(plaintext) as Record<string, unknown> | null;
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed) && parsed.kind === 'root_message') {
      const body = parsed.body as { text?: unknown } | null | undefined;
      const reply = parsed.reply;
      const sidechain = parsed.sidechain as { secret?: unknown } | null | undefined;
      return {
        text: typeof body?.text === 'string' ? body.text : '',
        replyMeta: reply && typeof reply === 'object' && !Array.isArray(reply) ? (reply as Record<string, unknown>) : null,
        sidechainKey: typeof sidechain?.secret === 'string' ? sidechain.secret : null,
      };
    }
  } catch {
    // Not JSON: a plain re-sealed text.
  }
  return { text: plaintext, replyMeta: null, sidechainKey: null };
}

/** A JSON column given either as an object or as JSON text. */
export function parseJsonColumn<T>(value: unknown): T | null {
  if (value == null) return null;
  if (typeof value === 'string') {
    try {
      return JSON.parse(value) as T;
    } catch {
      return null;
    }
  }
  return value as T;
}
