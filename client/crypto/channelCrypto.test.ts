import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  NO_SUBTLE_CHANNEL,
  SIDECHAIN_AAD_LABEL,
  decryptWithChannelKey,
  encryptWithChannelKey,
  generateSymmetricKey,
  parseRootMlsPlaintext,
  sidechainAdditionalData,
} from './channelCrypto';

afterEach(() => vi.unstubAllGlobals());

describe('channel sealing', () => {
  it('round-trips with a fresh 12-byte IV each time and refuses another key', async () => {
    const key = generateSymmetricKey();
    const a = await encryptWithChannelKey(key, 'hello');
    const b = await encryptWithChannelKey(key, 'hello');
    expect(atob(a.iv)).toHaveLength(12);
    expect(atob(a.ciphertext)).toHaveLength(5 + 16);
    expect(a.iv).not.toBe(b.iv);
    expect(await decryptWithChannelKey(key, a.ciphertext, a.iv)).toBe('hello');
    await expect(decryptWithChannelKey(generateSymmetricKey(), a.ciphertext, a.iv)).rejects.toThrow();
  });

  it('fails with the platform text without a cryptography facility', async () => {
    vi.stubGlobal('crypto', { getRandomValues: (b: Uint8Array) => b });
    expect(() => generateSymmetricKey()).toThrow(NO_SUBTLE_CHANNEL);
    await expect(encryptWithChannelKey('AAAA', 'x')).rejects.toThrow(NO_SUBTLE_CHANNEL);
  });

  it('binds sidechain events to label, root, event and type', () => {
    expect(SIDECHAIN_AAD_LABEL.endsWith(':')).toBe(true);
    expect(sidechainAdditionalData('12', 'e-1', 'react')).toBe(`${SIDECHAIN_AAD_LABEL}12:e-1:react`);
  });
});

describe('parseRootMlsPlaintext', () => {
  it.each([
    ['root JSON', JSON.stringify({ kind: 'root_message', body: { text: 'hi' }, reply: { mode: 'reply' }, sidechain: { secret: 'k', version: 1 } }), { text: 'hi', replyMeta: { mode: 'reply' }, sidechainKey: 'k' }],
    ['root JSON without body', JSON.stringify({ kind: 'root_message', reply: [1] }), { text: '', replyMeta: null, sidechainKey: null }],
    ['other JSON', '{"kind":"other"}', { text: '{"kind":"other"}', replyMeta: null, sidechainKey: null }],
    ['plain text', 'just words', { text: 'just words', replyMeta: null, sidechainKey: null }],
  ])('%s', (_, input, expected) => {
    expect(parseRootMlsPlaintext(input)).toEqual(expected);
  });
});
