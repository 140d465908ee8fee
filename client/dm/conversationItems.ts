// Entries of the conversation list: one-to-one conversations and group chats in one shape, and their order.

export const GROUP_KEY_PREFIX = 'group:';

export interface ConversationItem {
  auth_id: string;
  username: string | null;
  display_name: string | null;
  avatar_url: string | null;
  email?: string | null;
  presence?: string | null;
  status_message?: string | null;
  last_seen?: string | null;
  is_friend: boolean;
  isFriend: boolean;
  latest_message_at: string | null;
  unread_count: number;
  is_group_chat: boolean;
  group_chat_id: string | null;
  member_count?: number | null;
}

export interface GroupChatRow {
  group_chat_id: string | number;
  name?: string | null;
  created_at?: string | null;
  latest_message_at?: string | null;
  unread_count?: number | string | null;
  member_count?: number | string | null;
}

export interface DirectUserRow {
  auth_id: string;
  username?: string | null;
  display_name?: string | null;
  avatar_url?: string | null;
  email?: string | null;
  presence?: string | null;
  status_message?: string | null;
  last_seen?: string | null;
  is_friend?: boolean | null;
  latest_message_at?: string | null;
  unread_count?: number | string | null;
}

const count = (value: unknown): number => {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
};

export function toDirectConversationListItem(row: DirectUserRow): ConversationItem {
  const friend = row.is_friend === true;
  const item: ConversationItem = {
    auth_id: String(row.auth_id),
    username: row.username ?? null,
    display_name: row.display_name ?? null,
    avatar_url: row.avatar_url ?? null,
    email: row.email ?? null,
    presence: row.presence ?? null,
    is_friend: friend,
    isFriend: friend,
    latest_message_at: row.latest_message_at ?? null,
    unread_count: count(row.unread_count),
    is_group_chat: false,
    group_chat_id: null,
  };
  if ('status_message' in row) item.status_message = row.status_message ?? null;
  if ('last_seen' in row) item.last_seen = row.last_seen ?? null;
  return item;
}

export function groupChatToConversationItem(row: GroupChatRow): ConversationItem {
  const id = String(row.group_chat_id);
  const name = row.name ?? null;
  const members = row.member_count == null ? null : Number(row.member_count);
  return {
    auth_id: GROUP_KEY_PREFIX + id,
    username: name,
    display_name: name,
    avatar_url: null,
    is_friend: true,
    isFriend: true,
    latest_message_at: row.latest_message_at ?? row.created_at ?? null,
    unread_count: count(row.unread_count),
    is_group_chat: true,
    group_chat_id: id,
    member_count: Number.isFinite(members) ? members : null,
  };
}

function activityTime(item: ConversationItem): number {
  const t = item.latest_message_at ? Date.parse(item.latest_message_at) : NaN;
  return Number.isFinite(t) ? t : 0;
}

const sortName = (item: ConversationItem) => String(item.display_name || item.username || '').toLowerCase();

/** Group chats and direct conversations together, newest activity first; equal times by name. */
export function mergeDmConversationLists(direct: readonly ConversationItem[], groupChats: readonly GroupChatRow[]): ConversationItem[] {
  const all = [...groupChats.map(groupChatToConversationItem), ...direct];
  return all.sort((a, b) => {
    const byTime = activityTime(b) - activityTime(a);
    if (byTime !== 0) return byTime;
    const x = sortName(a);
    const y = sortName(b);
    return x < y ? -1 : x > y ? 1 : 0;
  });
}

export function isGroupChatConversation(item: Partial<ConversationItem> | null | undefined): boolean {
  return !!item?.is_group_chat && item.group_chat_id != null && item.group_chat_id !== '';
}

export function getGroupChatIdFromConversation(item: Partial<ConversationItem> | null | undefined): string | null {
  return isGroupChatConversation(item) ? String(item!.group_chat_id) : null;
}

/** The key of a conversation's message cache, unread count and read mark. */
export function getDmConversationCacheKey(item: Pick<ConversationItem, 'auth_id'>): string {
  return String(item.auth_id);
}

/** The group chat id of a cache key ("group:" + a positive integer id), else null. */
export function groupChatIdFromKey(key: string | null | undefined): string | null {
  if (!key || !key.startsWith(GROUP_KEY_PREFIX)) return null;
  const id = key.slice(GROUP_KEY_PREFIX.length);
  return /^[1-9][0-9]{0,17}$/.test(id) ? id : null;
}
