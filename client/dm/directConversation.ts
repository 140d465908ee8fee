// The open conversation, one-to-one or group chat (key "group:" + id): its first history page (one-to-one rows
// hydrated through the direct-message MLS groups, group rows carry their text), live rows, sends with an
// optimistic record, read marks, and the one-to-one conversation's privacy values.

import { useSyncExternalStore } from 'react';
import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import { ensurePublishedDmKeyPackage } from '../crypto/deviceGate';
import { isMlsDirectMessageRow, readLocalCopies, resolveDirectMessagePlaintext, sendDirectMessageWithMls } from '../crypto/directMls';
import type { LocalMessageRow } from '../crypto/localMessageStore';
import { loadConversationPrivacy } from '../crypto/dmPrivacy';
import { dialogs } from '../runtime/dialogs';
import { getShellData, setShellData, type ShellUserSummary } from '../shell/shellData';
import {
  buildLocalMessageId,
  buildMessageContentEnvelope,
  buildOptimisticCreatedAt,
  getRawMessageContent,
  isLocalOnlyMessage,
  parseMessageContentEnvelope,
  unavailableText,
  messagePageSize,
  mergeMessagesAscending,
  sortMessagesAscending,
  type EncryptedMessageAttachment,
  type MessageRecord,
  type ReplyMeta,
} from '../messages/messageModel';
import { groupChatIdFromKey } from './conversationItems';
import { accountScopeGuard, onAccountScopeEnd } from '../runtime/accountScope';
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

/** First pages and later changes per signed-in user and conversation key, kept for the session in memory. */
const dmCache = new Map<string, MessageRecord[]>();
const dmInFlight = new Map<string, Promise<MessageRecord[]>>();
const cacheKey = (userId: string, key: string) => `${userId}\u0000${key}`;

export function getCachedDMMessages(userId: string, key: string): MessageRecord[] | null {
  return dmCache.get(cacheKey(userId, key)) ?? null;
}

function setState(patch: Partial<DirectConversationState>) {
  state = { ...state, ...patch };
  if (patch.messages && state.userId && state.peerUserId) dmCache.set(cacheKey(state.userId, state.peerUserId), state.messages);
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

/** The open conversation's shown list after a change; nothing happens when no conversation is open. */
export function mutateDirectConversation(change: (list: MessageRecord[]) => MessageRecord[]): void {
  if (!state.userId || !state.peerUserId) return;
  setState({ messages: sortMessagesAscending(change(state.messages)) });
}

const isGroupRow = (row: Partial<MessageRecord>) => row.group_chat_id != null || row.mls_message_type === 'group_plaintext';

/** What a direct or group chat row shows: a group row's stored text as it is, else the envelope text, else the unavailable text. */
export function getDirectMessageContent(row: MessageRecord): string {
  if (isGroupRow(row)) {
    if (typeof row.plaintext_resolved === 'string') return row.plaintext_resolved;
    const message = row.mls_message as { plaintext?: unknown } | null | undefined;
    return typeof message?.plaintext === 'string' ? message.plaintext : '';
  }
  const raw = getRawMessageContent(row);
  if (raw != null) return parseMessageContentEnvelope(raw).text;
  return isMlsDirectMessageRow(row) ? unavailableText(row) : '';
}

/** A group chat row shows its stored text; it is never decrypted. */
export function hydrateGroupDirectMessage(row: MessageRecord): MessageRecord {
  const message = row.mls_message as { plaintext?: unknown } | null | undefined;
  const text = typeof row.plaintext_resolved === 'string' ? row.plaintext_resolved : typeof message?.plaintext === 'string' ? message.plaintext : '';
  return { ...row, plaintext_resolved: text, reply_resolved: null };
}

/**
 * Opens a row through the conversation's MLS group; a row that cannot be opened is marked for key recovery.
 * `local`: the row's local copy when the caller has just read it (null: none).
 */
export async function hydrateDirectMessage(
  row: MessageRecord,
  ownerUserId: string,
  otherUserId: string,
  local?: LocalMessageRow | null,
): Promise<MessageRecord> {
  if (groupChatIdFromKey(otherUserId) != null) return row.group_chat_id != null && row.mls_message_type === 'group_plaintext' ? hydrateGroupDirectMessage(row) : row;
  if (!isMlsDirectMessageRow(row)) return row;
  try {
    const plaintext = await resolveDirectMessagePlaintext({ ownerUserId, remoteUserId: otherUserId, row, local });
    if (plaintext == null) return row;
    const data = row.mls_authenticated_data as { reply_meta?: ReplyMeta } | null | undefined;
    return { ...row, plaintext_resolved: plaintext, reply_resolved: data?.reply_meta ?? null };
  } catch (error) {
    console.warn('Failed to decrypt MLS direct message', error);
    return { ...row, encryption_unavailable_reason: 'key_recovery_required' };
  }
}

function keepListFields(existing: MessageRecord | undefined, row: MessageRecord): MessageRecord {
  return existing ? { ...row, ui_key: existing.ui_key, local_status: existing.local_status, local_error: existing.local_error } : row;
}

/** Merges rows into the shown list; a row already shown keeps its list key and send status. */
function mergeShown(userId: string, peerUserId: string, rows: MessageRecord[]) {
  if (!isOpen(userId, peerUserId)) return;
  const shown = new Map(state.messages.map((m) => [String(m.id), m]));
  const merged = rows.map((row) => keepListFields(shown.get(String(row.id)), row));
  setState({ messages: mergeMessagesAscending(state.messages, merged) });
}

/**
 * A page of a conversation's rows (newest first, as the Backend answers) hydrated oldest first: a sender's ratchet
 * keeps only a window of skipped keys, so a long unread page opened newest first would lose its oldest messages.
 * The rows' local copies are read in one query; rows without one go through the engine one at a time. `show`
 * gets the rows hydrated so far at most once a frame, and the rest at the end.
 */
async function hydrateDirectPage(
  data: MessageRecord[],
  userId: string,
  key: string,
  current: () => boolean,
  show?: (rows: MessageRecord[]) => void,
): Promise<MessageRecord[] | null> {
  const rows = [...data].reverse().filter((row) => belongsToPair(row, userId, key));
  if (groupChatIdFromKey(key) != null) {
    const page = rows.map(hydrateGroupDirectMessage);
    show?.(page);
    return page;
  }
  let copies = new Map<string, LocalMessageRow>();
  try {
    copies = await readLocalCopies(userId, rows.filter(isMlsDirectMessageRow));
  } catch (error) {
    console.warn('Failed to read local message copies', error);
  }
  const page: MessageRecord[] = [];
  let shown = 0;
  let lastShown = performance.now();
  for (const row of rows) {
    page.push(await hydrateDirectMessage(row, userId, key, copies.get(String(row.id)) ?? null));
    if (!current()) return null;
    if (show && performance.now() - lastShown >= 16) {
      show(page.slice(shown));
      shown = page.length;
      lastShown = performance.now();
    }
  }
  if (show && shown < page.length) show(page.slice(shown));
  return page;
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

/**
 * The first page of a conversation, hydrated oldest first. In the foreground rows are shown as they open (at most
 * once a frame) and the shown list ends as the page plus the user's own sends of this session; a background fetch
 * fills the cache only. One fetch per conversation runs at a time; a second request waits on it.
 */
export function fetchDMMessages(userId: string, key: string, options: { background?: boolean } = {}): Promise<MessageRecord[]> {
  const id = cacheKey(userId, key);
  const running = dmInFlight.get(id);
  if (running) {
    return running.then((list) => {
      if (!options.background && isOpen(userId, key)) mergeShown(userId, key, list);
      return list;
    });
  }
  const current = accountScopeGuard();
  const run = (async () => {
    const data = await fetchHistoryPage(key, null);
    if (!current()) return [];
    setPagination(id, { hasMore: data.length >= messagePageSize, loading: false });
    const page = await hydrateDirectPage(data, userId, key, current, options.background ? undefined : (rows) => mergeShown(userId, key, rows));
    if (!page) return [];
    if (isOpen(userId, key)) {
      // The page replaces what the cache showed (rows deleted meanwhile go); the user's own sends of this session
      // stay, also those stored after the page was read.
      const kept = state.messages.filter((m) => isLocalOnlyMessage(m) || m.local_status != null);
      const shown = new Map(state.messages.map((m) => [String(m.id), m]));
      setState({ messages: mergeMessagesAscending(page.map((r) => keepListFields(shown.get(String(r.id)), r)), kept) });
    } else {
      dmCache.set(id, sortMessagesAscending(page));
    }
    return sortMessagesAscending(page);
  })();
  dmInFlight.set(id, run);
  return run.finally(() => {
    if (dmInFlight.get(id) === run) dmInFlight.delete(id);
  });
}

/** One history page of a conversation before a time (newest first, as the Backend answers). */
async function fetchHistoryPage(key: string, before: string | null): Promise<MessageRecord[]> {
  const client = await loadBackend();
  const groupChatId = groupChatIdFromKey(key);
  const { data, error } =
    groupChatId != null
      ? await client.rpc('get_dm_group_message_history', { p_group_chat_id: groupChatId, p_limit: messagePageSize, p_before: before })
      : await client.rpc('get_dm_message_history', { p_other_user_id: key, p_limit: messagePageSize, p_before: before });
  if (error) throw Object.assign(new Error(error.message), { code: error.code });
  return Array.isArray(data) ? (data as MessageRecord[]) : [];
}

interface DmPagination {
  hasMore: boolean;
  loading: boolean;
}

const dmPagination = new Map<string, DmPagination>();

function setPagination(id: string, patch: Partial<DmPagination>) {
  dmPagination.set(id, { hasMore: false, loading: false, ...dmPagination.get(id), ...patch });
}

/** The oldest stored row's time in a list (optimistic records carry a local time and are skipped). */
function oldestStoredCreatedAt(list: ReadonlyArray<MessageRecord>): string | null {
  for (const message of sortMessagesAscending([...list])) {
    if (!isLocalOnlyMessage(message) && message.created_at) return String(message.created_at);
  }
  return null;
}

/**
 * The page before the oldest row known of a conversation, hydrated oldest first and merged into the cache (and the
 * shown list when the conversation is open). Runs once at a time per conversation, only while there are more.
 */
export async function loadOlderDMMessages(userId: string | null, key: string): Promise<void> {
  if (!userId) return;
  const id = cacheKey(userId, key);
  const pagination = dmPagination.get(id);
  if (!pagination || pagination.loading || !pagination.hasMore) return;
  const known = isOpen(userId, key) ? mergeMessagesAscending(dmCache.get(id) ?? [], state.messages) : (dmCache.get(id) ?? []);
  const before = oldestStoredCreatedAt(known);
  if (!before) return;
  setPagination(id, { loading: true });
  const current = accountScopeGuard();
  try {
    const data = await fetchHistoryPage(key, before);
    const page = await hydrateDirectPage(data, userId, key, current);
    if (!page || !current()) return;
    setPagination(id, { hasMore: data.length >= messagePageSize, loading: false });
    if (isOpen(userId, key)) mergeShown(userId, key, page);
    else dmCache.set(id, mergeMessagesAscending(dmCache.get(id) ?? [], page));
  } catch (error) {
    setPagination(id, { loading: false });
    console.warn('Failed to load older DM messages', error);
  }
}

/** Fills the caches of the listed direct conversations in the background, all at once. */
export async function preloadVisibleDMs(userId: string, items: ReadonlyArray<{ auth_id: string }>): Promise<void> {
  try {
    await Promise.allSettled(
      items
        .filter((item) => groupChatIdFromKey(item.auth_id) == null && !isOpen(userId, item.auth_id))
        .map((item) => fetchDMMessages(userId, item.auth_id, { background: true })),
    );
  } catch (error) {
    console.warn('Background DM preload skipped', error);
  }
}

export async function openDirectConversation(userId: string, peerUserId: string): Promise<void> {
  if (isOpen(userId, peerUserId)) return;
  const cached = getCachedDMMessages(userId, peerUserId);
  setState({ userId, peerUserId, messages: cached ?? [], loading: !cached });
  noteOpenDmConversation(peerUserId);
  void markDMRead(peerUserId).catch((error) => console.warn('Failed to write read mark', error));
  const client = await loadBackend();
  // The first page is read while the device's key package is checked.
  const fetching = fetchDMMessages(userId, peerUserId).then(
    () => undefined,
    (error) => console.warn('Failed to load direct messages', error),
  );
  const groupChatId = groupChatIdFromKey(peerUserId);
  if (groupChatId != null) {
    void noteGroupMembers(client, groupChatId);
  } else {
    void notePeerProfile(client, peerUserId);
    const device = await ensurePublishedDmKeyPackage(userId).catch((error) => {
      console.warn('Failed to publish local MLS DM key package', error);
      return null;
    });
    if (!isOpen(userId, peerUserId)) return;
    setState({ devicePk: device ? Number(device.devicePk) : null });
    void loadConversationPrivacy({ peerUserId }, device ? Number(device.devicePk) : null);
  }
  await fetching;
  if (isOpen(userId, peerUserId)) setState({ loading: false });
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

async function subscribeConversation(client: SupabaseClient, userId: string, peerUserId: string): Promise<void> {
  const current = accountScopeGuard();
  await removeSubscription();
  if (!current() || !isOpen(userId, peerUserId)) return;
  const channel = client
    .channel(`dm:${userId}:${peerUserId}:${Date.now()}`)
    .on('postgres_changes', { event: '*', schema: 'public', table: 'direct_messages' }, (payload) => {
      if (!current() || !isOpen(userId, peerUserId)) return;
      if (payload.eventType === 'DELETE') {
        const old = payload.old as MessageRecord;
        if (old?.id != null) setState({ messages: state.messages.filter((m) => String(m.id) !== String(old.id)) });
        return;
      }
      const row = payload.new as MessageRecord;
      if (!belongsToPair(row, userId, peerUserId)) return;
      if (payload.eventType === 'INSERT' && state.messages.some((m) => String(m.id) === String(row.id))) return;
      if (payload.eventType === 'INSERT' && row.sender_id !== userId) dmReadMarker.seen(peerUserId, () => isOpen(userId, peerUserId));
      void hydrateDirectMessage(row, userId, peerUserId).then((hydrated) => {
        if (current()) mergeShown(userId, peerUserId, [hydrated]);
      });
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

onAccountScopeEnd(async () => {
  closeDirectConversation();
  await removeSubscription();
  dmCache.clear();
  dmInFlight.clear();
  dmPagination.clear();
});

export interface DirectSendOptions {
  replyMeta?: ReplyMeta | null;
  attachments?: EncryptedMessageAttachment[];
  existingLocalId?: string;
}

/**
 * Sends a text: an optimistic record at once, replaced by the stored row or marked failed. Group chats carry
 * neither reply metadata nor attachments; attachments are refused there.
 */
export async function sendDirectText(userId: string, peerUserId: string, text: string, options: DirectSendOptions = {}): Promise<MessageRecord | undefined> {
  const groupChatId = groupChatIdFromKey(peerUserId);
  const attachments = options.attachments ?? [];
  if (groupChatId != null && attachments.length > 0) {
    dialogs.showAlert('Not supported', 'Attachments are not available in group chats yet.');
    return undefined;
  }
  const replyMeta = groupChatId != null ? null : (options.replyMeta ?? null);
  const plaintext = groupChatId != null ? text : buildMessageContentEnvelope(text, attachments);
  const localId = options.existingLocalId ?? buildLocalMessageId('dm');
  const optimistic: MessageRecord = {
    id: localId,
    ui_key: localId,
    sender_id: userId,
    recipient_id: groupChatId != null ? null : peerUserId,
    group_chat_id: groupChatId,
    plaintext_resolved: plaintext,
    reply_resolved: replyMeta,
    created_at: buildOptimisticCreatedAt(state.messages),
    local_status: 'sending',
    local_error: null,
  };
  if (isOpen(userId, peerUserId)) setState({ messages: sortMessagesAscending([...state.messages.filter((m) => String(m.id) !== localId), optimistic]) });
  try {
    const row =
      groupChatId != null
        ? await sendGroupText(groupChatId, text)
        : (await sendDirectMessageWithMls({ senderUserId: userId, recipientUserId: peerUserId, plaintext, replyMeta: replyMeta as Record<string, unknown> | null })).row;
    const stored: MessageRecord = { ...(row as MessageRecord), plaintext_resolved: plaintext, reply_resolved: replyMeta, ui_key: localId, local_status: 'sent', local_error: null };
    if (!isOpen(userId, peerUserId)) return stored;
    const rest = state.messages.filter((m) => String(m.id) !== localId && String(m.id) !== String(row.id));
    setState({ messages: sortMessagesAscending([...rest, stored]) });
    return stored;
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    console.warn('Failed to send direct message', error);
    dialogs.showAlert('Message failed', 'Detail: ' + message);
    if (!isOpen(userId, peerUserId)) return undefined;
    setState({ messages: state.messages.map((m) => (String(m.id) === localId ? { ...m, local_status: 'failed', local_error: message } : m)) });
    return undefined;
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
