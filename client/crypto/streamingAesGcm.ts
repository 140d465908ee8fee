// AES-256-GCM in pieces, byte-identical to the one-shot WebCrypto output (ciphertext, then the 16-byte tag; no
// additional data), so a large file never has to sit whole in the page.
//
// All block-cipher and GHASH work runs in the platform's WebCrypto:
// - the keystream is AES-CTR from the counter block IV || inc32(1 + block offset), exactly GCM's CTR part;
// - the GHASH of a piece C comes from an AES-GCM seal of nothing with C as additional data under the same IV:
//   tag = GHASH_H(C || len(C) || 0) xor E(K, J0). Removing E(K, J0) and len·H leaves the piece's polynomial,
//   which is chained into the running hash with one multiplication by H^blocks per piece.
// Only those few GF(2^128) multiplications run in JS (constant-time, on 32-bit words).

export const GCM_TAG_BYTES = 16;
const BLOCK = 16;

export type Bytes = Uint8Array<ArrayBuffer>;

type Block = Uint32Array; // four big-endian words, most significant first

function toBlock(bytes: Uint8Array): Block {
  const view = new DataView(bytes.buffer, bytes.byteOffset, BLOCK);
  return Uint32Array.of(view.getUint32(0), view.getUint32(4), view.getUint32(8), view.getUint32(12));
}

function fromBlock(block: Block): Bytes {
  const out = new Uint8Array(BLOCK);
  const view = new DataView(out.buffer);
  for (let i = 0; i < 4; i++) view.setUint32(i * 4, block[i]);
  return out;
}

function xorInto(target: Block, other: Block): Block {
  for (let i = 0; i < 4; i++) target[i] ^= other[i];
  return target;
}

/** Multiplication in GCM's field (bit-reflected, R = 0xE1 || 0^120); no branches or lookups on the operands. */
function gfMul(x: Block, y: Block): Block {
  const z = new Uint32Array(4);
  const v = Uint32Array.from(y);
  for (let i = 0; i < 128; i++) {
    const mask = -((x[i >>> 5] >>> (31 - (i & 31))) & 1);
    z[0] ^= v[0] & mask;
    z[1] ^= v[1] & mask;
    z[2] ^= v[2] & mask;
    z[3] ^= v[3] & mask;
    const carry = -(v[3] & 1);
    v[3] = (v[3] >>> 1) | (v[2] << 31);
    v[2] = (v[2] >>> 1) | (v[1] << 31);
    v[1] = (v[1] >>> 1) | (v[0] << 31);
    v[0] = (v[0] >>> 1) ^ (0xe1000000 & carry);
  }
  v.fill(0);
  return z;
}

/** A lengths block: `high` bits in the first 64-bit half, `low` bits in the second (each below 2^53). */
function lengthBlock(highBits: number, lowBits: number): Block {
  return Uint32Array.of(Math.floor(highBits / 2 ** 32), highBits >>> 0, Math.floor(lowBits / 2 ** 32), lowBits >>> 0);
}

function subtle(): SubtleCrypto {
  const s = globalThis.crypto?.subtle;
  if (!s) throw new Error('Encrypted attachments require WebCrypto.');
  return s;
}

/** The failure WebCrypto gives for a wrong tag, so callers see one kind of error whatever the path. */
export function authenticationFailure(): Error {
  return new DOMException('The operation failed for an operation-specific reason', 'OperationError');
}

/**
 * One AES-256-GCM message processed in pieces. Every piece but the last must be a whole number of 16-byte blocks;
 * pieces are processed in order, one at a time.
 */
export class AesGcmStream {
  private processed = 0;
  private finished = false;
  private hashing: Promise<void> = Promise.resolve();
  private readonly powers = new Map<number, Block>();

  private constructor(
    private readonly ctrKey: CryptoKey,
    private readonly gcmKey: CryptoKey,
    private readonly iv: Bytes,
    private readonly h: Block,
    private readonly ej0: Block,
    private readonly z: Block = new Uint32Array(4),
  ) {}

  /** Imports the raw 32-byte key as non-extractable keys; the caller may wipe `rawKey` once this resolves. */
  static async open(rawKey: Bytes, iv: Uint8Array): Promise<AesGcmStream> {
    if (rawKey.length !== 32 || iv.length !== 12) throw new Error('Attachment key is invalid.');
    const crypto = subtle();
    const [ctrKey, gcmKey] = await Promise.all([
      crypto.importKey('raw', rawKey, { name: 'AES-CTR' }, false, ['encrypt']),
      crypto.importKey('raw', rawKey, { name: 'AES-GCM' }, false, ['encrypt']),
    ]);
    const ownIv = Uint8Array.from(iv);
    // H = E(K, 0^128) and E(K, J0) as keystream blocks of zeros.
    const zero = new Uint8Array(BLOCK);
    const j0 = new Uint8Array(BLOCK);
    j0.set(ownIv);
    j0[15] = 1;
    const [h, ej0] = await Promise.all([
      crypto.encrypt({ name: 'AES-CTR', counter: new Uint8Array(BLOCK), length: 64 }, ctrKey, zero),
      crypto.encrypt({ name: 'AES-CTR', counter: j0, length: 32 }, ctrKey, zero),
    ]);
    return new AesGcmStream(ctrKey, gcmKey, ownIv, toBlock(new Uint8Array(h)), toBlock(new Uint8Array(ej0)));
  }

  /**
   * Encrypts the next piece of plaintext. Its hash runs on while the caller goes on to the next piece (at most one
   * piece is hashed behind), so WebCrypto's keystream and hash work overlap.
   */
  async encrypt(plain: Bytes): Promise<Bytes> {
    const offset = this.take(plain.length);
    const [sealed] = await Promise.all([this.keystream(plain, offset), this.hashing]);
    this.hashAfter(sealed);
    return sealed;
  }

  /** Decrypts the next piece of ciphertext (the tag excluded); nothing is authenticated until `verify`. */
  async decrypt(sealed: Bytes): Promise<Bytes> {
    const offset = this.take(sealed.length);
    await this.hashing;
    this.hashAfter(sealed);
    return this.keystream(sealed, offset);
  }

  /** The tag over everything processed; ends the stream. */
  async tag(): Promise<Bytes> {
    this.finished = true;
    await this.hashing;
    const ghash = xorInto(gfMul(lengthBlock(0, this.processed * 8), this.h), this.z);
    const tag = fromBlock(xorInto(ghash, this.ej0));
    this.wipe();
    return tag;
  }

  /** Compares `expected` with the tag in constant time; ends the stream. */
  async verify(expected: Uint8Array): Promise<boolean> {
    const tag = await this.tag();
    let diff = expected.length ^ GCM_TAG_BYTES;
    for (let i = 0; i < GCM_TAG_BYTES; i++) diff |= tag[i] ^ (expected[i] ?? 0);
    return diff === 0;
  }

  /** Drops the hash key material without producing a tag (an abandoned stream). */
  wipe(): void {
    this.finished = true;
    this.h.fill(0);
    this.ej0.fill(0);
    this.z.fill(0);
    for (const p of this.powers.values()) p.fill(0);
    this.powers.clear();
  }

  private hashAfter(sealed: Bytes): void {
    this.hashing = this.absorb(sealed);
    this.hashing.catch(() => undefined); // surfaces at the next piece or the tag
  }

  private take(length: number): number {
    if (this.finished) throw new Error('The stream has ended.');
    if (this.processed % BLOCK !== 0) throw new Error('Only the last piece may end inside a block.');
    const offset = this.processed;
    this.processed += length;
    if (this.processed > 2 ** 36 - 32) throw new Error('A GCM message is at most 64 GiB.');
    return offset;
  }

  private async keystream(data: Bytes, offset: number): Promise<Bytes> {
    if (data.length === 0) return new Uint8Array(0);
    const counter = new Uint8Array(BLOCK);
    counter.set(this.iv);
    new DataView(counter.buffer).setUint32(12, (2 + offset / BLOCK) >>> 0);
    return new Uint8Array(await subtle().encrypt({ name: 'AES-CTR', counter, length: 32 }, this.ctrKey, data));
  }

  /** Chains the GHASH of a ciphertext piece into the running value Z = Y·H. */
  private async absorb(sealed: Bytes): Promise<void> {
    if (sealed.length === 0) return;
    const tag = new Uint8Array(
      await subtle().encrypt({ name: 'AES-GCM', iv: this.iv, additionalData: sealed, tagLength: 128 }, this.gcmKey, new Uint8Array(0)),
    );
    // tag xor E(K,J0) xor len·H = (piece polynomial)·H
    const piece = xorInto(xorInto(toBlock(tag), this.ej0), gfMul(lengthBlock(sealed.length * 8, 0), this.h));
    const shifted = gfMul(this.z, this.power(Math.ceil(sealed.length / BLOCK)));
    this.z.set(xorInto(shifted, piece));
    piece.fill(0);
    shifted.fill(0);
  }

  /** H^n, kept per n (pieces share a size, so this is computed once or twice per stream). */
  private power(n: number): Block {
    const known = this.powers.get(n);
    if (known) return known;
    let result: Block = Uint32Array.of(0x80000000, 0, 0, 0); // the field's 1
    let base: Block = Uint32Array.from(this.h);
    for (let e = n; e > 0; e = Math.floor(e / 2)) {
      if (e & 1) result = gfMul(result, base);
      base = gfMul(base, base);
    }
    base.fill(0);
    this.powers.set(n, result);
    return result;
  }
}
