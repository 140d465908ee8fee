import { describe, expect, it } from 'vitest';
import { cacheReceivedChannelPacket, configureChannelMessaging } from './channelMessaging';

function fakeStore(initial: Record<string, unknown> = {}) {
  const packets = new Map<string, unknown>(Object.entries(initial));
  return {
    packets,
    store: {
      async getPacketByRemoteId(_owner: string, _table: string, id: string) {
        return packets.has(id) ? { packet: packets.get(id) } : null;
      },
      async saveReceivedPacket(input: { remoteMessageId: string; packet: unknown }) {
        packets.set(input.remoteMessageId, input.packet);
      },
    },
  };
}

const sealed = (ciphertext: string) => ({ encrypted: { from_user_id: 'bob', msg_content_ciphertext: ciphertext } });
const opened = (ciphertext: string) => ({ encrypted: { from_user_id: 'bob', msg_content_ciphertext: ciphertext, msg_content: 'hello' } });
/** How a received packet is kept: its plain members empty, its sender the row's writer. */
const kept = (ciphertext: string) => ({
  encrypted: { from_user_id: 'bob', msg_content_ciphertext: ciphertext, msg_content: null, sidechain_key: null, reply_meta: null },
});
const forged = { encrypted: { from_user_id: 'alice', msg_content_ciphertext: 'c3', msg_content: 'forged', sidechain_key: 'k', reply_meta: { x: 1 } } };

describe('caching received channel packets', () => {
  it.each([
    ['a new row is cached', {}, sealed('c1'), kept('c1')],
    ['an opened packet of the same content is kept', { '7': opened('c1') }, sealed('c1'), opened('c1')],
    ['an edited row replaces the opened packet', { '7': opened('c1') }, sealed('c2'), kept('c2')],
    ['a packet with clear members and another sender is kept without them, under its writer', {}, forged, kept('c3')],
  ])('%s', async (_name, initial, packet, expected) => {
    const { packets, store } = fakeStore(initial);
    configureChannelMessaging({ packets: () => store as never, log: () => undefined });
    await cacheReceivedChannelPacket('me', 3, { id: 7, sender_id: 'bob', msg_packet: packet });
    expect(packets.get('7')).toEqual(expected);
  });

  it('own rows are not cached', async () => {
    const { packets, store } = fakeStore();
    configureChannelMessaging({ packets: () => store as never });
    await cacheReceivedChannelPacket('me', 3, { id: 8, sender_id: 'me', msg_packet: { encrypted: { from_user_id: 'me', msg_content_ciphertext: 'c' } } });
    expect(packets.size).toBe(0);
  });
});
