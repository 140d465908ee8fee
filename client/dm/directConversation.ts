// The open conversation, one-to-one or group chat (key "group:" + id): its first history page (one-to-one rows
// hydrated through the direct-message MLS groups, group rows carry their text), live rows, sends with an
// optimistic record, read marks, and the one-to-one conversation's privacy values.

import { useSyncExternalStore } from 'react';
import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import { ensurePublishedDmKeyPackage } from '../crypto/deviceGate';
import { isMlsDirectMessageRow, resolveDirectMessagePlaintext, sendDirectMessageWithMls } from '../crypto/directMls';
import { loadConversationPrivacy } from '../crypto/dmPrivacy';
import { getShellData, setShellData, type ShellUserSummary } from '../shell/shellData';
import {
  buildLocalMessageId,
  buildMessageContentEnvelope,
  buildOptimisticCreatedAt,
  messagePageSize,
  mergeMessagesAscending,
  sortMessagesAscending,
  type EncryptedMessageAttachment,
  type MessageRecord,
  type ReplyMeta,
} from '../messages/messageModel';
import { groupChatIdFromKey } from './conversationItems';
import { dmReadMarker, markDMRead, noteOpenDmConversation } from './dmList';

export interface DirectConversationState {
  userId: string | null;
  peerUserId: string | null;
  devicePk: number | null;
  messages: MessageRecord[];
  loading: boolean;
}

const INITIAL: DirectConversationState = { userId: null, peerUserId: null, devicePk: null, messages: [], loading: false };
let state = INITIAL;
const listeners = new Set<() => void>();
let subscription: { client: SupabaseClient; channel: RealtimeChannel } | null = null;

function setState(patch: Partial<DirectConversationState>) {
  state = { ...state, ...patch };
  for (const listener of listeners) listener();
}

export function getDirectConversationState(): DirectConversationState {
  return state;
}

export function useDirectConversation(): DirectConversationState {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    getDirectConversationState,
    getDirectConversationState,
  );
}

const isOpen = (userId: string, peerUserId: string) => state.userId === userId && state.peerUserId === peerUserId;

/** True when the row belongs to the conversation: the group chat of a "group:" key, else the pair's. */
export function belongsToPair(row: Partial<MessageRecord> | null | undefined, userId: string, peerUserId: string): boolean {
  if (!row) return false;
  const groupChatId = groupChatIdFromKey(peerUserId);
  if (groupChatId != null) return row.group_chat_id != null && String(row.group_chat_id) === groupChatId;
  if (row.group_chat_id != null) return false;
  return (row.sender_id === userId && row.recipient_id === peerUserId) || (row.sender_id === peerUserId && row.recipient_id === userId);
}

/** A group chat row shows its stored text; it is never decrypted. */
export function hydrateGroupDirectMessage(row: MessageRecord): MessageRecord {
  const message = row.mls_message as { plaintext?: unknown } | null | undefined;
  const text = typeof row.plaintext_resolved === 'string' ? row.plaintext_resolved : typeof message?.plaintext === 'string' ? message.plaintext : '';
  return { ...row, plaintext_resolved: text, reply_resolved: null };
}

/** Opens a row through the conversation's MLS group; a row that cannot be opened is marked for key recovery. */
export async function hydrateDirectMessage(row: MessageRecord, ownerUserId: string, otherUserId: string): Promise<MessageRecord> {
  if (groupChatIdFromKey(otherUserId) != null) return row.group_chat_id != null && row.mls_message_type === 'group_plaintext' ? hydrateGroupDirectMessage(row) : row;
  if (!isMlsDirectMessageRow(row)) return row;
  try {
    const plaintext = await resolveDirectMessagePlaintext({ ownerUserId, remoteUserId: otherUserId, row });
    if (plaintext == null) return row;
    const data = row.mls_authenticated_data as { reply_meta?: ReplyMeta } | null | undefined;
    return { ...row, plaintext_resolved: plaintext, reply_resolved: data?.reply_meta ?? null };
  } catch (error) {
    console.warn('Failed to decrypt MLS direct message', error);
    return { ...row, encryption_unavailable_reason: 'key_recovery_required' };
  }
}

/** Merges rows into the shown list; a row already shown keeps its list key and send status. */
function mergeShown(userId: string, peerUserId: string, rows: MessageRecord[]) {
  if (!isOpen(userId, peerUserId)) return;
  const shown = new Map(state.messages.map((m) => [String(m.id), m]));
  const merged = rows.map((row) => {
    const existing = shown.get(String(row.id));
    if (!existing) return row;
    return { ...row, ui_key: existing.ui_key, local_status: existing.local_status, local_error: existing.local_error };
  });
  setState({ messages: mergeMessagesAscending(state.messages, merged) });
}

/** Makes the partner's public profile known to the shell (name in the header). */
async function notePeerProfile(client: SupabaseClient, peerUserId: string) {
  const { data } = await client.from('user_profiles').select('auth_id, username, display_name, avatar_url').eq('auth_id', peerUserId).maybeSingle();
  if (!data) return;
  const users = getShellData().users;
  setShellData({ users: { ...users, [peerUserId]: { ...users[peerUserId], ...(data as ShellUserSummary) } } });
}

async function removeSubscription() {
  const current = subscription;
  subscription = null;
  if (current) await current.client.removeChannel(current.channel).catch(() => undefined);
}

export async function openDirectConversation(userId: string, peerUserId: string): Promise<void> {
  if (isOpen(userId, peerUserId)) return;
  setState({ userId, peerUserId, messages: [], loading: true });
  noteOpenDmConversation(peerUserId);
  void markDMRead(peerUserId).catch((error) => console.warn('Failed to write read mark', error));
  const groupChatId = groupChatIdFromKey(peerUserId);
  if (groupChatId != null) return openGroupChat(userId, peerUserId, groupChatId);
  const device = await ensurePublishedDmKeyPackage(userId).catch((error) => {
    console.warn('Failed to publish local MLS DM key package', error);
    return null;
  });
  if (!isOpen(userId, peerUserId)) return;
  setState({ devicePk: device ? Number(device.devicePk) : null });
  void loadConversationPrivacy({ peerUserId }, device ? Number(device.devicePk) : null);
  const client = await loadBackend();
  void notePeerProfile(client, peerUserId);
  try {
    const { data, error } = await client.rpc('get_dm_message_history', { p_other_user_id: peerUserId, p_limit: messagePageSize });
    if (error) throw error;
    // Oldest first: a sender's ratchet keeps only a window of skipped keys, so a long unread page opened newest
    // first would lose its oldest messages.
    for (const row of [...((data ?? []) as MessageRecord[])].reverse()) {
      const hydrated = await hydrateDirectMessage(row, userId, peerUserId);
      mergeShown(userId, peerUserId, [hydrated]);
    }
  } catch (error) {
    console.warn('Failed to load direct messages', error);
  } finally {
    if (isOpen(userId, peerUserId)) setState({ loading: false });
  }
  if (!isOpen(userId, peerUserId)) return;
  await subscribeConversation(client, userId, peerUserId);
}

/** Makes the group chat's members known to the shell (sender names). */
async function noteGroupMembers(client: SupabaseClient, groupChatId: string) {
  const { data: members } = await client.from('dm_group_chat_members').select('user_id').eq('group_chat_id', groupChatId);
  const ids = ((members ?? []) as Array<{ user_id: string }>).map((m) => m.user_id);
  if (ids.length === 0) return;
  const { data } = await client.from('user_profiles').select('auth_id, username, display_name, avatar_url').in('auth_id', ids);
  const users = { ...getShellData().users };
  for (const profile of (data ?? []) as ShellUserSummary[]) users[profile.auth_id] = { ...users[profile.auth_id], ...profile };
  setShellData({ users });
}

async function openGroupChat(userId: string, key: string, groupChatId: string): Promise<void> {
  const client = await loadBackend();
  void noteGroupMembers(client, groupChatId);
  try {
    const { data, error } = await client.rpc('get_dm_group_message_history', { p_group_chat_id: groupChatId, p_limit: messagePageSize });
    if (error) throw error;
    mergeShown(userId, key, ((data ?? []) as MessageRecord[]).filter((row) => belongsToPair(row, userId, key)).map(hydrateGroupDirectMessage));
  } catch (error) {
    console.warn('Failed to load direct messages', error);
  } finally {
    if (isOpen(userId, key)) setState({ loading: false });
  }
  if (!isOpen(userId, key)) return;
  await subscribeConversation(client, userId, key);
}

async function subscribeConversation(client: SupabaseClient, userId: string, peerUserId: string): Promise<void> {
  await removeSubscription();
  const channel = client
    .channel(`dm:${userId}:${peerUserId}:${Date.now()}`)
    .on('postgres_changes', { event: '*', schema: 'public', table: 'direct_messages' }, (payload) => {
      if (!isOpen(userId, peerUserId)) return;
      if (payload.eventType === 'DELETE') {
        const old = payload.old as MessageRecord;
        if (old?.id != null) setState({ messages: state.messages.filter((m) => String(m.id) !== String(old.id)) });
        return;
      }
      const row = payload.new as MessageRecord;
      if (!belongsToPair(row, userId, peerUserId)) return;
      if (payload.eventType === 'INSERT' && state.messages.some((m) => String(m.id) === String(row.id))) return;
      if (payload.eventType === 'INSERT' && row.sender_id !== userId) dmReadMarker.seen(peerUserId, () => isOpen(userId, peerUserId));
      void hydrateDirectMessage(row, userId, peerUserId).then((hydrated) => mergeShown(userId, peerUserId, [hydrated]));
    })
    .subscribe();
  subscription = { client, channel };
}

export function closeDirectConversation(): void {
  setState(INITIAL);
  noteOpenDmConversation(null);
  void removeSubscription();
  void loadConversationPrivacy(null, null);
}

/** Sends a text: an optimistic record at once, replaced by the stored row or marked failed. */
export async function sendDirectText(
  userId: string,
  peerUserId: string,
  text: string,
  attachments: EncryptedMessageAttachment[] = [],
): Promise<string | number | null> {
  const plaintext = buildMessageContentEnvelope(text, attachments);
  const localId = buildLocalMessageId('dm');
  const optimistic: MessageRecord = {
    id: localId,
    ui_key: localId,
    sender_id: userId,
    recipient_id: groupChatIdFromKey(peerUserId) != null ? null : peerUserId,
    group_chat_id: groupChatIdFromKey(peerUserId),
    plaintext_resolved: plaintext,
    created_at: buildOptimisticCreatedAt(state.messages),
    local_status: 'sending',
    local_error: null,
  };
  mergeShown(userId, peerUserId, [optimistic]);
  try {
    const groupChatId = groupChatIdFromKey(peerUserId);
    const row = groupChatId != null ? await sendGroupText(groupChatId, text) : (await sendDirectMessageWithMls({ senderUserId: userId, recipientUserId: peerUserId, plaintext })).row;
    if (!isOpen(userId, peerUserId)) return row.id ?? null;
    const rest = state.messages.filter((m) => String(m.id) !== localId && String(m.id) !== String(row.id));
    const stored: MessageRecord = { ...(row as MessageRecord), plaintext_resolved: plaintext, ui_key: localId, local_status: 'sent', local_error: null };
    setState({ messages: sortMessagesAscending([...rest, stored]) });
    return row.id ?? null;
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    if (isOpen(userId, peerUserId)) {
      setState({ messages: state.messages.map((m) => (String(m.id) === localId ? { ...m, local_status: 'failed', local_error: message } : m)) });
    }
    return null;
  }
}

/** Group chat messages are stored as text by the Backend; no reply metadata, envelope or attachments. */
async function sendGroupText(groupChatId: string, text: string): Promise<MessageRecord> {
  const client = await loadBackend();
  const { data, error } = await client.rpc('send_dm_group_message', { p_group_chat_id: groupChatId, p_plaintext: text });
  if (error) throw new Error(error.message);
  const row = (Array.isArray(data) ? data[0] : data) as MessageRecord | null;
  if (!row) throw new Error('Message failed');
  return hydrateGroupDirectMessage(row);
}
