// The open one-to-one conversation: its first history page, hydrated through the direct-message MLS groups, live
// rows of the pair, sends with an optimistic record, and the conversation's privacy values.

import { useSyncExternalStore } from 'react';
import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import { ensurePublishedDmKeyPackage } from '../crypto/deviceGate';
import { isMlsDirectMessageRow, resolveDirectMessagePlaintext, sendDirectMessageWithMls } from '../crypto/directMls';
import { loadConversationPrivacy } from '../crypto/dmPrivacy';
import { getShellData, setShellData, type ShellUserSummary } from '../shell/shellData';
import {
  buildLocalMessageId,
  buildOptimisticCreatedAt,
  messagePageSize,
  mergeMessagesAscending,
  sortMessagesAscending,
  type MessageRecord,
  type ReplyMeta,
} from '../messages/messageModel';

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

/** True when the row belongs to the one-to-one conversation of the two users. */
export function belongsToPair(row: Partial<MessageRecord> | null | undefined, userId: string, peerUserId: string): boolean {
  if (!row || row.group_chat_id != null) return false;
  return (row.sender_id === userId && row.recipient_id === peerUserId) || (row.sender_id === peerUserId && row.recipient_id === userId);
}

/** Opens a row through the conversation's MLS group; a row that cannot be opened is marked for key recovery. */
export async function hydrateDirectMessage(row: MessageRecord, ownerUserId: string, otherUserId: string): Promise<MessageRecord> {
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
      void hydrateDirectMessage(row, userId, peerUserId).then((hydrated) => mergeShown(userId, peerUserId, [hydrated]));
    })
    .subscribe();
  subscription = { client, channel };
}

export function closeDirectConversation(): void {
  setState(INITIAL);
  void removeSubscription();
  void loadConversationPrivacy(null, null);
}

/** Sends a text: an optimistic record at once, replaced by the stored row or marked failed. */
export async function sendDirectText(userId: string, peerUserId: string, text: string): Promise<void> {
  const localId = buildLocalMessageId('dm');
  const optimistic: MessageRecord = {
    id: localId,
    ui_key: localId,
    sender_id: userId,
    recipient_id: peerUserId,
    plaintext_resolved: text,
    created_at: buildOptimisticCreatedAt(state.messages),
    local_status: 'sending',
    local_error: null,
  };
  mergeShown(userId, peerUserId, [optimistic]);
  try {
    const { row } = await sendDirectMessageWithMls({ senderUserId: userId, recipientUserId: peerUserId, plaintext: text });
    if (!isOpen(userId, peerUserId)) return;
    const rest = state.messages.filter((m) => String(m.id) !== localId && String(m.id) !== String(row.id));
    const stored: MessageRecord = { ...(row as MessageRecord), plaintext_resolved: text, ui_key: localId, local_status: 'sent', local_error: null };
    setState({ messages: sortMessagesAscending([...rest, stored]) });
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    if (!isOpen(userId, peerUserId)) return;
    setState({ messages: state.messages.map((m) => (String(m.id) === localId ? { ...m, local_status: 'failed', local_error: message } : m)) });
  }
}
