import { beforeEach, describe, expect, it } from 'vitest';
import { getCryptoDatabaseName, runAsync, setCryptoDatabaseDriver, type CryptoDatabaseConnection } from '../crypto/cryptoDatabase';
import { cacheChannelMessages, getCachedChannelMessages, getMessagingState, setMessagingState } from '../messages/messageStore';
import { configureUnreadState, fetchAllUnreadCounts, subscribeToChannelUnreads } from '../messages/unreadState';
import { getFriendsState, resetFriends, setFriendsState } from '../people/friendsService';
import { getShellData, setShellData } from '../shell/shellData';
import { accountScopeOwner, claimAccountScope, endAccountScope } from './accountScope';

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

/** A Backend client with one pending procedure answer and channels whose insert handlers the test can fire. */
function fakeBackend() {
  const answer = deferred<{ data: unknown; error: null }>();
  const handlers: Array<(payload: { new: unknown }) => void> = [];
  const removed: unknown[] = [];
  const channel = {
    on: (_kind: string, _filter: unknown, handler: (payload: { new: unknown }) => void) => {
      handlers.push(handler);
      return channel;
    },
    subscribe: () => channel,
  };
  const client = {
    rpc: () => answer.promise,
    channel: () => channel,
    removeChannel: async (c: unknown) => void removed.push(c),
  };
  return { client, answer, handlers, removed };
}

describe('switching accounts closes the shown account’s page data', () => {
  beforeEach(async () => {
    await endAccountScope();
    await claimAccountScope('anna');
    setMessagingState({ userId: 'anna', unreadContext: [{ id: '7', server_id: 's' }] });
  });

  it('empties the message caches, unread counts, shell data and friends', async () => {
    cacheChannelMessages('7', [{ id: 1, channel_id: 7, sender_id: 'cleo', created_at: '2026-01-01T00:00:00Z' } as never]);
    setMessagingState({ channelUnread: { '7': 3 } });
    setShellData({ servers: [{ id: 1, display_name: 'Anna only' } as never], channelUnread: { '7': 3 }, dmUnreadTotal: 2 });
    resetFriends('anna');
    setFriendsState({ friends: [{ auth_id: 'cleo' } as never], pendingCount: 4 });

    await claimAccountScope('bert');

    expect(accountScopeOwner()).toBe('bert');
    expect(getCachedChannelMessages('7')).toBeNull();
    expect(getMessagingState()).toMatchObject({ userId: null, channelUnread: {}, unreadContext: [] });
    expect(getShellData()).toMatchObject({ servers: [], channelUnread: {}, dmUnreadTotal: 0 });
    expect(getFriendsState()).toMatchObject({ userId: null, friends: [], pendingCount: 0 });
  });

  it('claiming the account already shown keeps its data', async () => {
    cacheChannelMessages('7', []);
    await claimAccountScope('anna');
    expect(getCachedChannelMessages('7')).toEqual([]);
  });

  it('drops unread counts that the Backend answers after the switch', async () => {
    const backend = fakeBackend();
    configureUnreadState({ backend: () => backend.client as never });
    const loading = fetchAllUnreadCounts();
    await claimAccountScope('bert');
    setMessagingState({ userId: 'bert' });
    backend.answer.resolve({ data: [{ channel_id: 7, server_id: 's', unread_count: 5 }], error: null });
    await loading;
    expect(getMessagingState().channelUnread).toEqual({});
    expect(getShellData().channelUnread).toEqual({});
    expect(backend.handlers).toHaveLength(0);
  });

  it('ignores a row that reaches the previous account’s live tracker after the switch', async () => {
    const backend = fakeBackend();
    configureUnreadState({ backend: () => backend.client as never });
    await subscribeToChannelUnreads(['7'], 'anna');
    backend.handlers[0]({ new: { id: 1, channel_id: 7, sender_id: 'cleo' } });
    expect(getMessagingState().channelUnread).toEqual({ '7': 1 });

    await claimAccountScope('bert');
    expect(backend.removed).toHaveLength(1);
    setMessagingState({ userId: 'bert', unreadContext: [{ id: '7', server_id: 's' }] });
    backend.handlers[0]({ new: { id: 2, channel_id: 7, sender_id: 'cleo' } });
    expect(getMessagingState().channelUnread).toEqual({});
  });

  it('closes the previous account’s crypto database after its queued statements, and opens it again on use', async () => {
    const log: string[] = [];
    setCryptoDatabaseDriver({
      async open(name) {
        log.push(`open ${name}`);
        const connection: CryptoDatabaseConnection = {
          execAsync: async () => {},
          runAsync: async (sql) => {
            log.push(`run ${name} ${sql}`);
            return { lastInsertRowId: 0, changes: 0 };
          },
          getFirstAsync: async () => null,
          getAllAsync: async () => [],
          closeAsync: async () => void log.push(`close ${name}`),
        };
        return connection;
      },
    });
    const annaDb = getCryptoDatabaseName('anna');
    const write = runAsync('anna', 'INSERT 1');
    await claimAccountScope('bert');
    await write;
    expect(log).toEqual([`open ${annaDb}`, `run ${annaDb} INSERT 1`, `close ${annaDb}`]);
    await runAsync('anna', 'INSERT 2');
    expect(log.slice(3)).toEqual([`open ${annaDb}`, `run ${annaDb} INSERT 2`]);
  });
});
