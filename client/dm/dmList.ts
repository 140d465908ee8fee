// The conversation list of the signed-in user: one-to-one conversations, friends without messages and group
// chats in one list; unread counts per conversation, kept live for one-to-one conversations; read marks.

import { useEffect } from 'react';
import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import { createReadMarker } from '../messages/readMarks';
import { fetchFriends, getFriendsState, subscribeFriends } from '../people/friendsService';
import type { UserProfile } from '../people/friendsModel';
import { getShellData, setShellData, useShellData } from '../shell/shellData';
import {
  groupChatIdFromKey,
  mergeDmConversationLists,
  toDirectConversationListItem,
  type ConversationItem,
  type DirectUserRow,
  type GroupChatRow,
} from './conversationItems';
import { accountScopeGuard, onAccountScopeEnd } from '../runtime/accountScope';

let backend: () => Promise<SupabaseClient> | SupabaseClient = loadBackend;
let userId: string | null = null;
let openKey: string | null = null;
let loadSeq = 0;

export function configureDmList(options: { backend: () => Promise<SupabaseClient> | SupabaseClient }): void {
  backend = options.backend;
}

const PROFILE_COLUMNS = 'auth_id, username, display_name, avatar_url, presence, status_message, last_seen';

export function getDmUsers(): ConversationItem[] {
  return getShellData().conversations as ConversationItem[];
}

export function setDmUsers(items: ConversationItem[]): void {
  const total = items.reduce((sum, item) => sum + (item.auth_id === openKey ? 0 : item.unread_count || 0), 0);
  setShellData({ conversations: items, dmUnreadTotal: total });
}

function setUnread(key: string, update: (count: number) => number): void {
  const items = getDmUsers();
  const index = items.findIndex((item) => item.auth_id === key);
  if (index < 0) return;
  const next = update(items[index].unread_count || 0);
  if (next === items[index].unread_count) return;
  const copy = [...items];
  copy[index] = { ...copy[index], unread_count: next };
  setDmUsers(copy);
}

/** The conversation shown now (its key), or null; its count stays 0 while it is open. */
export function noteOpenDmConversation(key: string | null): void {
  openKey = key;
  if (key) setUnread(key, () => 0);
}

export async function fetchDMGroupChats(): Promise<GroupChatRow[]> {
  if (!userId) return [];
  const client = await backend();
  const { data, error } = await client.rpc('get_my_dm_group_chats');
  if (error) {
    console.warn('Failed to fetch group chats:', error.message);
    return [];
  }
  return (data ?? []) as GroupChatRow[];
}

/** Friends without messages are listed too, after those with messages of the same time (none). */
function withFriends(items: ConversationItem[], friends: readonly UserProfile[]): ConversationItem[] {
  const known = new Set(items.map((item) => item.auth_id));
  const extra = friends.filter((f) => !known.has(f.auth_id)).map((f) => toDirectConversationListItem({ ...f, is_friend: true }));
  return [...items, ...extra];
}

async function legacyDirectItems(client: SupabaseClient, me: string): Promise<ConversationItem[]> {
  const [friendships, messages] = await Promise.all([
    client.from('friendships').select('*').eq('status', 'accepted').or(`requester_id.eq.${me},recipient_id.eq.${me}`),
    client.from('direct_messages').select('sender_id, recipient_id').or(`sender_id.eq.${me},recipient_id.eq.${me}`),
  ]);
  const friendIds = new Set(
    ((friendships.data ?? []) as Array<{ requester_id: string; recipient_id: string }>).map((f) => (f.requester_id === me ? f.recipient_id : f.requester_id)),
  );
  const partnerIds = new Set(friendIds);
  for (const m of (messages.data ?? []) as Array<{ sender_id: string; recipient_id: string | null }>) {
    if (!m.recipient_id) continue;
    partnerIds.add(m.sender_id === me ? m.recipient_id : m.sender_id);
  }
  partnerIds.delete(me);
  if (partnerIds.size === 0) return [];
  const { data, error } = await client.from('user_profiles').select(PROFILE_COLUMNS).in('auth_id', [...partnerIds]);
  if (error) throw error;
  const items = ((data ?? []) as DirectUserRow[]).map((row) => toDirectConversationListItem({ ...row, is_friend: friendIds.has(row.auth_id) }));
  return [...items.filter((i) => i.is_friend), ...items.filter((i) => !i.is_friend)];
}

/** The first pages of the listed direct conversations fill the caches, so that opening one shows it at once. */
function preloadDirect(me: string, direct: ConversationItem[]): void {
  // Loaded on use: the conversation module itself writes this list's read marks.
  void import('./directConversation')
    .then(({ preloadVisibleDMs }) => preloadVisibleDMs(me, direct))
    .catch((error) => console.warn('Background DM preload skipped', error));
}

export async function fetchDMUsers(): Promise<void> {
  const me = userId;
  if (!me) return;
  const mine = ++loadSeq;
  const scope = accountScopeGuard();
  const current = () => mine === loadSeq && userId === me && scope();
  const client = await backend();
  const groupChats = await fetchDMGroupChats();
  const { data, error } = await client.rpc('get_my_dm_conversations');
  if (!current()) return;
  if (!error) {
    const direct = withFriends(((data ?? []) as DirectUserRow[]).map(toDirectConversationListItem), getFriendsState().friends);
    setDmUsers(mergeDmConversationLists(direct, groupChats));
    preloadDirect(me, direct);
    return;
  }
  console.warn('Falling back to legacy DM user fetch:', error.message);
  try {
    const direct = await legacyDirectItems(client, me);
    if (!current()) return;
    setDmUsers(groupChats.length > 0 ? mergeDmConversationLists(direct, groupChats) : direct);
    preloadDirect(me, direct);
  } catch (fallbackError) {
    console.warn('Failed to load conversations', fallbackError);
  }
}

export function useDMUsers() {
  const { conversations } = useShellData();
  return { dmUsers: conversations as ConversationItem[], fetchDMUsers, fetchDMGroupChats, setDmUsers };
}

/** Writes the read mark of a conversation (partner auth id, or "group:" + group chat id) and clears its count. */
export async function markDMRead(key: string): Promise<void> {
  setUnread(key, () => 0);
  const me = userId;
  if (!me) return;
  const client = await backend();
  const now = new Date().toISOString();
  const groupChatId = groupChatIdFromKey(key);
  if (key.startsWith('group:')) {
    if (!groupChatId) return;
    await client.from('dm_group_read_state').upsert({ user_id: me, group_chat_id: groupChatId, last_read_at: now }, { onConflict: 'user_id,group_chat_id' });
  } else {
    await client.from('dm_read_state').upsert({ user_id: me, other_user_id: key, last_read_at: now }, { onConflict: 'user_id,other_user_id' });
  }
}

/** Rows arriving in the open conversation while it is seen move its read mark, coalesced. */
export const dmReadMarker = createReadMarker((key) => (key === openKey ? markDMRead(key) : undefined));

/** Replaces the one-to-one counts by the Backend's (the open conversation excepted). */
export async function fetchDmUnreadCounts(): Promise<void> {
  const me = userId;
  if (!me) return;
  const current = accountScopeGuard();
  const client = await backend();
  const { data, error } = await client.rpc('get_dm_unread_counts');
  if (error || !current() || userId !== me) return;
  const counts = new Map(((data ?? []) as Array<{ other_user_id: string; unread_count: number }>).map((r) => [String(r.other_user_id), Number(r.unread_count) || 0]));
  setDmUsers(getDmUsers().map((item) => (item.is_group_chat ? item : { ...item, unread_count: item.auth_id === openKey ? 0 : counts.get(item.auth_id) ?? 0 })));
}

function onIncoming(row: { sender_id?: string; recipient_id?: string | null; group_chat_id?: unknown }): void {
  const sender = row?.sender_id;
  if (!userId) return;
  if (!sender || row.group_chat_id != null || row.recipient_id !== userId || sender === userId) return;
  if (sender === openKey) {
    dmReadMarker.seen(sender, () => openKey === sender);
    return;
  }
  if (getDmUsers().some((item) => item.auth_id === sender)) setUnread(sender, (n) => n + 1);
  else void fetchDMUsers();
}

function subscribeDmUnread(client: SupabaseClient, me: string): RealtimeChannel {
  return client
    .channel(`dm_unread_tracker:${me}:${Date.now()}`)
    .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'direct_messages', filter: `recipient_id=eq.${me}` }, (payload) =>
      onIncoming(payload.new as never),
    )
    .on('postgres_changes', { event: '*', schema: 'public', table: 'dm_read_state', filter: `user_id=eq.${me}` }, (payload) => {
      const row = ((payload.new as { other_user_id?: string } | null)?.other_user_id ? payload.new : payload.old) as { other_user_id?: string };
      if (row?.other_user_id) setUnread(String(row.other_user_id), () => 0);
    })
    .subscribe();
}

onAccountScopeEnd(() => {
  userId = null;
  openKey = null;
  loadSeq += 1;
  dmReadMarker.reset();
  setDmUsers([]);
});

/** The conversation list of the signed-in shell: loaded at start, on focus and after friendship changes. */
export function useDmListSession(currentUserId: string | null): void {
  useEffect(() => {
    if (!currentUserId) return;
    userId = currentUserId;
    let active = true;
    let channel: { client: SupabaseClient; channel: RealtimeChannel } | null = null;
    void fetchFriends().then(() => (active ? fetchDMUsers() : undefined));
    void Promise.resolve(backend()).then((client) => {
      if (active) channel = { client, channel: subscribeDmUnread(client, currentUserId) };
    });
    let friends = getFriendsState().friends;
    const stopFriends = subscribeFriends(() => {
      const next = getFriendsState().friends;
      if (next === friends) return;
      friends = next;
      void fetchDMUsers();
    });
    const onFocus = () => {
      void fetchDMUsers().then(() => fetchDmUnreadCounts());
      if (openKey) void markDMRead(openKey);
    };
    window.addEventListener('focus', onFocus);
    return () => {
      active = false;
      stopFriends();
      window.removeEventListener('focus', onFocus);
      dmReadMarker.reset();
      if (channel) void channel.client.removeChannel(channel.channel).catch(() => undefined);
      userId = null;
      openKey = null;
      setDmUsers([]);
    };
  }, [currentUserId]);
}
