import { beforeEach, describe, expect, it } from 'vitest';
import { getShellData } from '../shell/shellData';
import { getMessagingState, resetMessagingState, setMessagingState } from './messageStore';
import { countInsertedRow, serverUnreadTotals } from './unreadState';

const context = [
  { id: '1', server_id: 'a' },
  { id: '2', server_id: 'a' },
  { id: '3', server_id: 'b' },
];

describe('live channel unread counts', () => {
  beforeEach(() => {
    resetMessagingState();
    setMessagingState({ userId: 'me', unreadContext: context, selectedChannel: { id: 2, name: 'open', server_id: 'a' } as never });
  });

  it.each([
    ['a message by another user in a closed channel', { channel_id: 1, sender_id: 'bob' }, { '1': 1 }],
    ['a reaction event by another user counts too', { channel_id: 3, sender_id: 'bob', msg_packet: { unencrypted: { packet_type: 'sidechain_event' } } }, { '3': 1 }],
    ['an own row', { channel_id: 1, sender_id: 'me' }, {}],
    ['a row claiming to be own in its packet still counts', { channel_id: 1, sender_id: 'x', msg_packet: { encrypted: { from_user_id: 'me' } } }, { '1': 1 }],
    ['the open channel', { channel_id: 2, sender_id: 'bob' }, {}],
    ['a channel outside the context', { channel_id: 9, sender_id: 'bob' }, {}],
  ])('%s', (_name, row, expected) => {
    countInsertedRow({ id: 1, ...row } as never, 'me');
    expect(getMessagingState().channelUnread).toEqual(expected);
  });

  it('server badges sum their channels', () => {
    for (let i = 0; i < 100; i++) countInsertedRow({ id: i, channel_id: 1, sender_id: 'bob' } as never, 'me');
    countInsertedRow({ id: 101, channel_id: 3, sender_id: 'bob' } as never, 'me');
    expect(getShellData().serverUnread).toEqual({ a: 100, b: 1 });
    expect(getShellData().channelUnread).toEqual({ '1': 100, '3': 1 });
    expect(serverUnreadTotals({ '1': 0, '2': 2 }, context)).toEqual({ a: 2 });
  });
});
