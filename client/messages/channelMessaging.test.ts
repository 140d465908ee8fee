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

describe('opening the stored channel', () => {
  /** A Backend whose history read waits for `release`; every other call answers empty. */
  function fakeBackend() {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const historyReads: unknown[] = [];
    const builder: Record<string, unknown> = {};
    for (const name of ['select', 'eq', 'in', 'upsert', 'maybeSingle']) builder[name] = () => builder;
    builder.then = (done: (value: unknown) => void) => done({ data: null, error: null });
    const realtime = { on: () => realtime, subscribe: () => realtime };
    const rows = [3, 2, 1].map((id) => ({
      id,
      channel_id: 5,
      sender_id: 'bob',
      created_at: `2026-01-01T00:00:0${id}Z`,
      mls_group_id: 1,
      msg_packet: { encrypted: { from_user_id: 'bob', msg_content_ciphertext: `c${id}`, mls_message: 'm' } },
    }));
    const client = {
      async rpc(name: string, args: unknown) {
        if (name !== 'get_channel_message_history') return { data: null, error: null };
        historyReads.push(args);
        await held;
        return { data: rows, error: null };
      },
      from: () => builder,
      channel: () => realtime,
      removeChannel: async () => undefined,
    };
    return { client, release, historyReads };
  }

  it('reads the first page once while the list loads; the selection joins that read and shows its rows', async () => {
    const { configureUnreadState } = await import('./unreadState');
    const { getMessagingState, resetMessagingState, setMessagingState } = await import('./messageStore');
    const { prefetchChannelMessages, selectChannel } = await import('./channelMessaging');
    const backend = fakeBackend();
    configureUnreadState({ backend: () => backend.client as never });
    configureChannelMessaging({
      backend: () => backend.client as never,
      packets: () => ({ getPacketsByRemoteIds: async () => new Map() }) as never,
      resolveChannelMessageData: async ({ row }) => ({
        plaintext: `text ${row.id}`,
        senderUserId: 'bob',
        senderDeviceId: null,
        sidechainKeyBase64: null,
        replyMeta: null,
      }),
      prepareChannelForMls: async () => null,
      log: () => undefined,
    });
    resetMessagingState();

    // Without a signed-in user nothing is read (rows could not be opened).
    prefetchChannelMessages(5);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(backend.historyReads).toHaveLength(0);

    setMessagingState({ userId: 'me' });
    prefetchChannelMessages(5);
    prefetchChannelMessages(5);
    const selecting = selectChannel({ id: 5, server_id: 1, name: 'general', type: 'text' } as never, 1);
    backend.release();
    await selecting;
    expect(backend.historyReads).toHaveLength(1);
    expect(getMessagingState().channelMessages.map((m) => m.plaintext_resolved)).toEqual(['text 1', 'text 2', 'text 3']);
    expect(getMessagingState().channelLoading).toBe(false);
  });
});
