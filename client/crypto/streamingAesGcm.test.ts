import { describe, expect, it } from 'vitest';
import { AesGcmStream, GCM_TAG_BYTES, type Bytes } from './streamingAesGcm';

const subtle = globalThis.crypto.subtle;
const CHUNK = 64;

function random(n: number): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i += 65_536) globalThis.crypto.getRandomValues(out.subarray(i, i + 65_536));
  return out;
}

async function oneShot(key: Bytes, iv: Bytes, plain: Bytes): Promise<Bytes> {
  const k = await subtle.importKey('raw', key, 'AES-GCM', false, ['encrypt']);
  return new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv }, k, plain));
}

async function streamed(key: Bytes, iv: Bytes, plain: Bytes, chunk: number): Promise<Bytes> {
  const stream = await AesGcmStream.open(key, iv);
  const out = new Uint8Array(plain.length + GCM_TAG_BYTES);
  for (let at = 0; at < plain.length || at === 0; at += chunk) {
    out.set(await stream.encrypt(plain.subarray(at, at + chunk)), at);
    if (plain.length === 0) break;
  }
  out.set(await stream.tag(), plain.length);
  return out;
}

describe('AES-256-GCM in pieces', () => {
  it.each([0, 1, CHUNK - 1, CHUNK, CHUNK + 1, 5 * CHUNK + 7, 8 * CHUNK])(
    '%d bytes seal exactly as the one-shot WebCrypto call and open with it',
    async (size) => {
      const key = random(32);
      const iv = random(12);
      const plain = random(size);
      const sealed = await streamed(key, iv, plain, CHUNK);
      expect(sealed).toEqual(await oneShot(key, iv, plain));

      const k = await subtle.importKey('raw', key, 'AES-GCM', false, ['decrypt']);
      expect(new Uint8Array(await subtle.decrypt({ name: 'AES-GCM', iv }, k, sealed))).toEqual(plain);

      const opener = await AesGcmStream.open(key, iv);
      const body = sealed.subarray(0, size);
      const parts: Uint8Array[] = [];
      for (let at = 0; at < size; at += 48) parts.push(await opener.decrypt(body.subarray(at, at + 48)));
      expect(Buffer.concat(parts)).toEqual(Buffer.from(plain));
      expect(await opener.verify(sealed.subarray(size))).toBe(true);
    },
  );

  it('matches the one-shot output for a multi-megabyte file in 1 MiB pieces', async () => {
    const key = random(32);
    const iv = random(12);
    const plain = random(3 * 1_048_576 + 5);
    const [a, b] = await Promise.all([streamed(key, iv, plain, 1_048_576), oneShot(key, iv, plain)]);
    expect(Buffer.compare(a, b)).toBe(0); // toEqual walks megabytes element by element
  });

  it('refuses a changed tag, ciphertext bit or a truncated tag', async () => {
    const key = random(32);
    const iv = random(12);
    const sealed = await oneShot(key, iv, random(3 * CHUNK + 5));
    const body = sealed.length - GCM_TAG_BYTES;
    const check = async (bytes: Bytes, tag: Uint8Array) => {
      const s = await AesGcmStream.open(key, iv);
      await s.decrypt(bytes);
      return s.verify(tag);
    };
    expect(await check(sealed.subarray(0, body), sealed.subarray(body))).toBe(true);
    const flippedTag = sealed.slice(body);
    flippedTag[15] ^= 1;
    expect(await check(sealed.subarray(0, body), flippedTag)).toBe(false);
    const flippedBody = sealed.slice(0, body);
    flippedBody[CHUNK + 3] ^= 0x80;
    expect(await check(flippedBody, sealed.subarray(body))).toBe(false);
    expect(await check(sealed.subarray(0, body), sealed.subarray(body, body + 12))).toBe(false);
  });

  it('refuses a piece after one that ended inside a block, and bad key sizes', async () => {
    const s = await AesGcmStream.open(random(32), random(12));
    await s.encrypt(random(17));
    await expect(s.encrypt(random(16))).rejects.toThrow('Only the last piece may end inside a block.');
    await expect(AesGcmStream.open(random(16), random(12))).rejects.toThrow('Attachment key is invalid.');
  });
});
