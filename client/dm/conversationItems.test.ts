import { describe, expect, it } from 'vitest';
import {
  getDmConversationCacheKey,
  getGroupChatIdFromConversation,
  groupChatIdFromKey,
  groupChatToConversationItem,
  isGroupChatConversation,
  mergeDmConversationLists,
  toDirectConversationListItem,
} from './conversationItems';

const direct = (name: string, at: string | null, extra = {}) =>
  toDirectConversationListItem({ auth_id: `u-${name}`, username: name.toLowerCase(), display_name: name, latest_message_at: at, ...extra });

describe('conversation items', () => {
  it('builds a direct item and a group chat item', () => {
    expect(direct('Ann', null, { is_friend: true, unread_count: '3', status_message: 'hi' })).toMatchObject({
      auth_id: 'u-Ann',
      is_friend: true,
      isFriend: true,
      unread_count: 3,
      is_group_chat: false,
      group_chat_id: null,
      status_message: 'hi',
    });
    expect(direct('Ann', null)).not.toHaveProperty('last_seen');
    expect(direct('Ann', null, { unread_count: undefined }).unread_count).toBe(0);

    const group = groupChatToConversationItem({ group_chat_id: 12, name: 'Trip', created_at: '2026-01-01T00:00:00Z', latest_message_at: null, member_count: 4 });
    expect(group).toMatchObject({
      auth_id: 'group:12',
      username: 'Trip',
      display_name: 'Trip',
      avatar_url: null,
      is_friend: true,
      latest_message_at: '2026-01-01T00:00:00Z',
      unread_count: 0,
      is_group_chat: true,
      group_chat_id: '12',
      member_count: 4,
    });
    expect(groupChatToConversationItem({ group_chat_id: 5 })).toMatchObject({ latest_message_at: null, member_count: null });
  });

  it('orders by newest activity, undated last, equal times by name ignoring case', () => {
    const t = (h: number) => `2026-01-01T${String(h).padStart(2, '0')}:00:00Z`;
    const cases: [string, ReturnType<typeof direct>[], Parameters<typeof mergeDmConversationLists>[1], string[]][] = [
      ['times', [direct('Old', t(1)), direct('New', t(5))], [{ group_chat_id: 1, name: 'Mid', latest_message_at: t(3) }], ['New', 'Mid', 'Old']],
      ['ties by name', [direct('bob', t(2)), direct('Alice', t(2))], [{ group_chat_id: 2, name: 'carl', latest_message_at: t(2) }], ['Alice', 'bob', 'carl']],
      ['undated last', [direct('Zed', null), direct('Amy', t(1))], [{ group_chat_id: 3, name: 'Gang', created_at: t(0) }], ['Amy', 'Gang', 'Zed']],
      ['username when no display name', [toDirectConversationListItem({ auth_id: 'x', username: 'Beta' }), direct('alpha', null)], [], ['alpha', 'Beta']],
      ['empty', [], [], []],
    ];
    for (const [label, items, groups, order] of cases) {
      expect(mergeDmConversationLists(items, groups).map((i) => i.display_name || i.username), label).toEqual(order);
    }
  });

  it('parses group chat ids and cache keys', () => {
    const group = groupChatToConversationItem({ group_chat_id: '77', name: 'G' });
    const table: [unknown, boolean, string | null][] = [
      [group, true, '77'],
      [direct('Ann', null), false, null],
      [{ is_group_chat: true, group_chat_id: null }, false, null],
      [{ is_group_chat: false, group_chat_id: '5' }, false, null],
      [null, false, null],
    ];
    for (const [item, isGroup, id] of table) {
      expect(isGroupChatConversation(item as never)).toBe(isGroup);
      expect(getGroupChatIdFromConversation(item as never)).toBe(id);
    }
    expect(getDmConversationCacheKey(group)).toBe('group:77');
    expect(getDmConversationCacheKey(direct('Ann', null))).toBe('u-Ann');
    const keys: [string | null, string | null][] = [
      ['group:77', '77'],
      ['group:', null],
      ['group:0', null],
      ['group:12abc', null],
      ['group:1 or 1=1', null],
      ['u-Ann', null],
      [null, null],
    ];
    for (const [key, id] of keys) expect(groupChatIdFromKey(key), String(key)).toBe(id);
  });
});

describe('group chat member selection', () => {
  it('takes one to seven friends and refuses an eighth', async () => {
    const { toggleGroupMember, canCreateGroupChat } = await import('./groupChatCreation');
    let selected: string[] = [];
    expect(canCreateGroupChat(selected, false)).toBe(false);
    for (let i = 1; i <= 8; i++) selected = toggleGroupMember(selected, `f${i}`);
    expect(selected).toEqual(['f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7']);
    expect(canCreateGroupChat(selected, false)).toBe(true);
    expect(canCreateGroupChat(selected, true)).toBe(false);
    selected = toggleGroupMember(selected, 'f3');
    expect(selected).not.toContain('f3');
    expect(toggleGroupMember(selected, 'f8')).toContain('f8');
  });
});
