// Channel unread counts: the Backend's totals on load and focus, one tracker channel with an insert listener per
// readable channel, read marks written when a channel is selected, and read marks of the user's other devices
// clearing badges here.

import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import { setShellData } from '../shell/shellData';
import { getMessageSenderId, type MessageRecord } from './messageModel';
import { getMessagingState, setMessagingState } from './messageStore';
import { accountScopeGuard, onAccountScopeEnd } from '../runtime/accountScope';

let backend: () => Promise<SupabaseClient> | SupabaseClient = loadBackend;

export function configureUnreadState(options: { backend: () => Promise<SupabaseClient> | SupabaseClient }): void {
  backend = options.backend;
}

let tracker: { client: SupabaseClient; channel: RealtimeChannel } | null = null;
let readTracker: { client: SupabaseClient; channel: RealtimeChannel } | null = null;

/** Server badge sums: the counts of the context's channels per server. */
export function serverUnreadTotals(
  counts: Record<string, number>,
  context: ReadonlyArray<{ id: string; server_id: string }>,
): Record<string, number> {
  const totals: Record<string, number> = {};
  for (const entry of context) {
    const count = counts[entry.id] ?? 0;
    if (count > 0) totals[entry.server_id] = (totals[entry.server_id] ?? 0) + count;
  }
  return totals;
}

function setChannelUnread(next: Record<string, number>): void {
  setMessagingState({ channelUnread: next });
  setShellData({ channelUnread: next, serverUnread: serverUnreadTotals(next, getMessagingState().unreadContext) });
}

function withoutKey(counts: Record<string, number>, key: string): Record<string, number> {
  if (!(key in counts)) return counts;
  const next = { ...counts };
  delete next[key];
  return next;
}

async function drop(subscription: { client: SupabaseClient; channel: RealtimeChannel } | null): Promise<void> {
  if (subscription) await subscription.client.removeChannel(subscription.channel).catch(() => undefined);
}

/** A new channel under a long-lived name: one of that name still being removed (already subscribed) goes first. */
async function freshChannel(client: SupabaseClient, name: string): Promise<RealtimeChannel> {
  for (const existing of client.getChannels?.() ?? []) {
    if (existing.topic === `realtime:${name}`) await client.removeChannel(existing).catch(() => undefined);
  }
  return client.channel(name);
}

export async function fetchAllUnreadCounts(): Promise<void> {
  const userId = getMessagingState().userId;
  if (!userId) return;
  const current = accountScopeGuard();
  const client = await backend();
  const { data, error } = await client.rpc('get_my_channel_unread_context');
  if (error) throw Object.assign(new Error(error.message), { code: error.code });
  // Counts read for an account that is no longer shown are dropped.
  if (!current() || getMessagingState().userId !== userId) return;
  const rows = (data ?? []) as Array<{ channel_id: number | string; server_id: number | string; unread_count: number }>;
  if (rows.length === 0) {
    setMessagingState({ unreadContext: [] });
    setChannelUnread({});
    const old = tracker;
    tracker = null;
    await drop(old);
    return;
  }
  const context = rows.map((r) => ({ id: String(r.channel_id), server_id: String(r.server_id) }));
  const selected = getMessagingState().selectedChannel;
  const counts: Record<string, number> = {};
  for (const row of rows) {
    const id = String(row.channel_id);
    if (Number(row.unread_count) > 0 && (!selected || String(selected.id) !== id)) counts[id] = Number(row.unread_count);
  }
  setMessagingState({ unreadContext: context });
  setChannelUnread(counts);
  await subscribeToChannelUnreads(context.map((c) => c.id), userId);
}

export async function subscribeToChannelUnreads(channelIds: ReadonlyArray<string>, userId: string): Promise<void> {
  const current = accountScopeGuard();
  const client = await backend();
  const old = tracker;
  tracker = null;
  await drop(old);
  if (!current()) return;
  let channel = await freshChannel(client, 'channel_unread_tracker');
  if (!current()) return;
  for (const id of channelIds) {
    channel = channel.on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'messages', filter: `channel_id=eq.${id}` }, (payload) => {
      if (current()) countInsertedRow(payload.new as MessageRecord, userId);
    });
  }
  tracker = { client, channel: channel.subscribe() };
}

/** Every row another user inserts into a readable channel that is not open counts, sidechain events too. */
export function countInsertedRow(row: MessageRecord, userId: string): void {
  const state = getMessagingState();
  const id = String(row.channel_id);
  if (getMessageSenderId(row) === userId) return;
  if (!state.unreadContext.some((c) => c.id === id)) return;
  if (state.selectedChannel && String(state.selectedChannel.id) === id) return;
  setChannelUnread({ ...state.channelUnread, [id]: (state.channelUnread[id] ?? 0) + 1 });
}

/** "unread_tracker": read marks written on any of the user's devices clear the channel's count here. */
export async function subscribeUnreadUpdates(userId: string): Promise<void> {
  const current = accountScopeGuard();
  const client = await backend();
  const old = readTracker;
  readTracker = null;
  await drop(old);
  if (!current()) return;
  const named = await freshChannel(client, 'unread_tracker');
  if (!current()) return;
  const channel = named
    .on('postgres_changes', { event: '*', schema: 'public', table: 'channel_read_state', filter: `user_id=eq.${userId}` }, (payload) => {
      if (!current()) return;
      const row = ((payload.new as { channel_id?: unknown } | null)?.channel_id != null ? payload.new : payload.old) as { channel_id?: unknown };
      if (row?.channel_id == null) return;
      setChannelUnread(withoutKey(getMessagingState().channelUnread, String(row.channel_id)));
    })
    .subscribe();
  readTracker = { client, channel };
}

export async function markChannelRead(channelId: string | number): Promise<void> {
  const key = String(channelId);
  setChannelUnread(withoutKey(getMessagingState().channelUnread, key));
  const userId = getMessagingState().userId;
  if (!userId) return;
  const client = await backend();
  await client
    .from('channel_read_state')
    .upsert({ user_id: userId, channel_id: key, last_read_at: new Date().toISOString() }, { onConflict: 'user_id,channel_id' });
}

onAccountScopeEnd(() => stopUnreadSubscriptions());

export async function stopUnreadSubscriptions(): Promise<void> {
  const a = tracker;
  const b = readTracker;
  tracker = null;
  readTracker = null;
  await Promise.all([drop(a), drop(b)]);
}
