// What a user does to channel messages: optimistic sends with retry under the same local id, replies, edits
// (sidechain edit events), deletes (own, or any as a moderator), reactions and thread comments.

import type { SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import {
  sendChannelMessageWithMls,
  sendChannelReactionWithMls,
  sendChannelThreadCommentWithMls,
  updateChannelMessageWithMls,
} from '../crypto/channelMls';
import { updateDirectMessageWithMls } from '../crypto/directMls';
import { getDirectConversationState, getDirectMessageContent, mutateDirectConversation } from '../dm/directConversation';
import { dialogs } from '../runtime/dialogs';
import {
  LEGACY_CIPHERTEXT_PLACEHOLDER,
  applyChannelSidechainEvents,
  buildLocalMessageId,
  buildMessageContentEnvelope,
  buildOptimisticCreatedAt,
  getMessageContent,
  getMessageSenderId,
  getRenderableChannelMessages,
  hasUserReactedWithEmote,
  isLocalOnlyMessage,
  mergeMessagesAscending,
  replaceOptimisticWithStored,
  type EncryptedMessageAttachment,
  type MessageRecord,
  type ReplyMeta,
} from './messageModel';
import {
  getMessagingState,
  mutateChannelMessageCache,
  noteMessagesBelow,
  scheduleStickToBottom,
  setMessagingState,
  type ContextMenuState,
  type Profile,
} from './messageStore';

const MODERATOR_ROLES = new Set(['owner', 'admin', 'mod', 'moderator']);

export interface MessageActionDependencies {
  backend(): Promise<SupabaseClient> | SupabaseClient;
  sendChannelMessageWithMls: typeof sendChannelMessageWithMls;
  updateChannelMessageWithMls: typeof updateChannelMessageWithMls;
  updateDirectMessageWithMls: typeof updateDirectMessageWithMls;
  sendChannelReactionWithMls: typeof sendChannelReactionWithMls;
  sendChannelThreadCommentWithMls: typeof sendChannelThreadCommentWithMls;
  alert(title: string, message: string): void;
  confirm(title: string, message: string): boolean;
  log(text: string, details?: unknown): void;
}

const deps: MessageActionDependencies = {
  backend: loadBackend,
  sendChannelMessageWithMls,
  updateChannelMessageWithMls,
  updateDirectMessageWithMls,
  sendChannelReactionWithMls,
  sendChannelThreadCommentWithMls,
  alert: (title, message) => dialogs.showAlert(title, message),
  confirm: (title, message) => dialogs.confirm(title, message),
  log: (text, details) => console.warn(`[Messages] ${text}`, details ?? ''),
};

export function configureMessageActions(overrides: Partial<MessageActionDependencies>): void {
  Object.assign(deps, overrides);
}

function errorText(error: unknown): string {
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string' && (error as { message: string }).message) {
    return (error as { message: string }).message;
  }
  try {
    return typeof error === 'string' ? error : JSON.stringify(error);
  } catch {
    return String(error);
  }
}

function randomBase36(length: number): string {
  let out = '';
  while (out.length < length) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}

// --- Moderation right -------------------------------------------------------------------------------------

export function roleCanManageMessages(role: string | null | undefined): boolean {
  return typeof role === 'string' && MODERATOR_ROLES.has(role.trim().toLowerCase());
}

/** Re-read whenever the selected server or the user's role changes; an RPC error counts as false. */
export async function loadCanManageMessages(serverId: string | number | null, role: string | null): Promise<void> {
  if (serverId == null) {
    setMessagingState({ canManageMessages: false });
    return;
  }
  if (roleCanManageMessages(role)) {
    setMessagingState({ canManageMessages: true });
    return;
  }
  setMessagingState({ canManageMessages: false });
  try {
    const client = await deps.backend();
    const { data, error } = await client.rpc('user_can_manage_messages', { p_server_id: Number(serverId) });
    if (error) throw error;
    if (getMessagingState().selectedServerId === String(serverId) || getMessagingState().selectedServerId == null) {
      setMessagingState({ canManageMessages: data === true });
    }
  } catch (error) {
    deps.log('Could not load message moderation permission', error);
  }
}

export function canDeleteMessage(message: MessageRecord): boolean {
  const userId = getMessagingState().userId;
  return (!!userId && getMessageSenderId(message) === userId) || getMessagingState().canManageMessages;
}

// --- Sending ----------------------------------------------------------------------------------------------

function displayNameOf(message: MessageRecord): string | null {
  return message.display_name || message.username || message.reply_resolved?.sender_display_name || null;
}

export function buildReplyMeta(target: { mode?: string; message: MessageRecord; rootMessageId?: string }): ReplyMeta {
  const message = target.message;
  const id = String(message.id);
  return {
    mode: target.mode ?? 'reply',
    message_id: id,
    parent_message_id: id,
    root_message_id: target.rootMessageId ?? message.reply_resolved?.root_message_id ?? id,
    preview_text: getMessageContent(message),
    sender_user_id: getMessageSenderId(message),
    sender_display_name: displayNameOf(message) ?? message.reply_resolved?.sender_username ?? null,
    sender_username: message.username || message.reply_resolved?.sender_username || null,
  };
}

/** Reply meta of a direct message: the quoted sender's names are the user's own for an own message, else the partner's. */
export function buildDirectReplyMeta(target: { mode?: string; message: MessageRecord; rootMessageId?: string }, own: Profile | null, partner: Profile | null): ReplyMeta {
  const message = target.message;
  const id = String(message.id);
  const userId = getMessagingState().userId;
  const names = getMessageSenderId(message) === userId ? own : partner;
  return {
    mode: target.mode ?? 'reply',
    message_id: id,
    parent_message_id: id,
    root_message_id: target.rootMessageId ?? message.reply_resolved?.root_message_id ?? id,
    preview_text: getDirectMessageContent(message),
    sender_user_id: getMessageSenderId(message),
    sender_display_name: names?.display_name || names?.username || null,
    sender_username: names?.username || names?.display_name || null,
  };
}

/** Reactions on direct messages are not stored: picking one only says so. */
export function reactToDirectMessage(): void {
  deps.alert('DM reactions', 'Reaction picker is wired for DMs. Persisted encrypted DM reactions need the direct-message sidechain before this can save.');
}

export interface SendOptions {
  attachments?: EncryptedMessageAttachment[];
  restoreInputOnFailure?: boolean;
  existingLocalId?: string;
}

export async function sendChannelText(text: string, options: SendOptions = {}): Promise<MessageRecord | undefined> {
  const state = getMessagingState();
  const trimmed = text.trim();
  const attachments = options.attachments ?? [];
  const userId = state.userId;
  const channel = state.selectedChannel;
  if ((!trimmed && attachments.length === 0) || !userId || !channel) return undefined;
  if (channel.can_access === false) {
    if (options.restoreInputOnFailure) setMessagingState({ channelDraft: trimmed });
    deps.alert('Join required', 'Join this server before sending messages here.');
    return undefined;
  }
  const channelId = String(channel.id);
  const plaintext = buildMessageContentEnvelope(trimmed, attachments);
  const replyTarget = state.replyTarget;
  const replyMeta = replyTarget ? buildReplyMeta(replyTarget) : null;
  const localId = options.existingLocalId ?? buildLocalMessageId('channel');
  const profile = state.userProfile;
  const optimistic: MessageRecord = {
    id: localId,
    ui_key: localId,
    channel_id: channel.id,
    sender_id: userId,
    resolved_sender_user_id: userId,
    sender_device_id: null,
    ciphertext: LEGACY_CIPHERTEXT_PLACEHOLDER,
    plaintext_resolved: plaintext,
    reply_resolved: replyMeta,
    created_at: buildOptimisticCreatedAt(state.channelMessages),
    username: profile?.username || profile?.display_name || 'unknown',
    display_name: profile?.display_name ?? null,
    avatar_url: profile?.avatar_url ?? null,
    local_status: 'sending',
    local_error: null,
  };
  const wasAtBottom = state.viewport.isAtBottom;
  mutateChannelMessageCache(channelId, (list) => mergeMessagesAscending(list.filter((r) => String(r.id) !== localId), [optimistic]));
  if (wasAtBottom) scheduleStickToBottom(true, true);
  else noteMessagesBelow(0);
  try {
    const serverId = state.selectedServerId ?? String(channel.server_id);
    const { row } = await deps.sendChannelMessageWithMls({ senderUserId: userId, serverId, channelId, plaintext, replyMeta: replyMeta as Record<string, unknown> | null });
    const stored: MessageRecord = {
      ...(row as MessageRecord),
      username: profile?.username ?? null,
      display_name: profile?.display_name ?? null,
      avatar_url: profile?.avatar_url ?? null,
      reply_resolved: replyMeta,
    };
    mutateChannelMessageCache(channelId, (list) => replaceOptimisticWithStored(list, localId, stored));
    if (getMessagingState().viewport.isAtBottom) scheduleStickToBottom(true, true);
    if (getMessagingState().replyTarget === replyTarget) setMessagingState({ replyTarget: null });
    return stored;
  } catch (error) {
    deps.log('Failed to send MLS channel message', error);
    const message = errorText(error);
    mutateChannelMessageCache(channelId, (list) =>
      list.map((r) => (String(r.id) === localId ? { ...r, local_status: 'failed', local_error: message } : r)),
    );
    if (options.restoreInputOnFailure) setMessagingState({ channelDraft: trimmed });
    deps.alert('Message failed', 'Detail: ' + message);
    return undefined;
  }
}

export function sendChannelMessage(): Promise<MessageRecord | undefined> {
  const draft = getMessagingState().channelDraft.trim();
  if (!draft) return Promise.resolve(undefined);
  setMessagingState({ channelDraft: '' });
  return sendChannelText(draft, { restoreInputOnFailure: true });
}

export function retryChannelMessage(record: MessageRecord): Promise<MessageRecord | undefined> {
  const text = getMessageContent(record);
  if (!text) return Promise.resolve(undefined);
  return sendChannelText(text, { existingLocalId: String(record.id) });
}

// --- Conversations: the selected channel, or the open direct conversation or group chat ------------------

type ConversationKind = ContextMenuState['conversation'];

interface ConversationTarget {
  list(): MessageRecord[];
  mutate(change: (list: MessageRecord[]) => MessageRecord[]): void;
  content(message: MessageRecord): string;
}

function conversationTarget(kind: ConversationKind): ConversationTarget | null {
  if (kind === 'dm') {
    if (!getDirectConversationState().peerUserId) return null;
    return { list: () => getDirectConversationState().messages, mutate: mutateDirectConversation, content: getDirectMessageContent };
  }
  const channel = getMessagingState().selectedChannel;
  if (!channel) return null;
  return {
    list: () => getMessagingState().channelMessages,
    mutate: (change) => mutateChannelMessageCache(String(channel.id), change),
    content: getMessageContent,
  };
}

/** The other participant of a direct row; null for group chat rows. */
function directPartnerOf(message: MessageRecord, userId: string): string | null {
  if (message.group_chat_id != null) return null;
  const other = message.sender_id === userId ? message.recipient_id : message.sender_id;
  return typeof other === 'string' && other ? other : null;
}

// --- Editing ----------------------------------------------------------------------------------------------

/** Menu state of a message; in DMs only the author may delete, in channels also a moderator. */
export function contextFor(message: MessageRecord, x = 0, y = 0, conversation: ConversationKind = 'channel'): ContextMenuState {
  const state = getMessagingState();
  const isOwn = !!state.userId && getMessageSenderId(message) === state.userId;
  return {
    visible: true,
    x,
    y,
    message,
    conversation,
    isOwn,
    canDelete: isOwn || (conversation === 'channel' && state.canManageMessages),
    reportedUserId: isOwn ? null : getMessageSenderId(message),
    serverId: conversation === 'channel' ? state.selectedServerId : null,
  };
}

/** Group chat rows have no edit path: the stored text is written once by the Backend's group send. */
export function canEditInContext(context: ContextMenuState): boolean {
  return context.isOwn && !(context.conversation === 'dm' && context.message.group_chat_id != null);
}

export function openEditModalForContext(context: ContextMenuState): void {
  if (!canEditInContext(context)) return;
  const content = context.conversation === 'dm' ? getDirectMessageContent(context.message) : getMessageContent(context.message);
  setMessagingState({ editDialog: { visible: true, context, draft: content }, contextMenu: null });
}

/** Up in an empty composer: edit the user's newest own message. */
export function editLastOwnMessage(): boolean {
  const state = getMessagingState();
  const own = [...getRenderableChannelMessages(state.channelMessages)].reverse().find((r) => getMessageSenderId(r) === state.userId);
  if (!own) return false;
  openEditModalForContext(contextFor(own));
  return true;
}

export async function submitMessageEdit(): Promise<void> {
  const state = getMessagingState();
  const dialog = state.editDialog;
  if (!dialog) return;
  const draft = dialog.draft.trim();
  if (!draft) {
    deps.alert('Message required', "Edited messages can't be empty.");
    return;
  }
  const kind = dialog.context.conversation;
  const target = conversationTarget(kind);
  const userId = state.userId;
  if (!target || !userId) {
    setMessagingState({ editDialog: null });
    return;
  }
  const message = target.list().find((r) => String(r.id) === String(dialog.context.message.id)) ?? dialog.context.message;
  if (draft === target.content(message).trim()) return;
  setMessagingState({ editDialog: null });
  const id = String(message.id);
  if (isLocalOnlyMessage(message)) {
    target.mutate((list) => list.map((r) => (String(r.id) === id ? { ...r, plaintext_resolved: draft } : r)));
    return;
  }
  const before = message;
  const now = new Date().toISOString();
  target.mutate((list) => list.map((r) => (String(r.id) === id ? { ...r, plaintext_resolved: draft, edited_at: now, local_status: 'sending' } : r)));
  try {
    if (kind === 'dm') {
      const partner = directPartnerOf(message, userId);
      if (!partner) throw new Error('Failed to edit message.');
      const result = await deps.updateDirectMessageWithMls({ senderUserId: userId, recipientUserId: partner, messageId: message.id, plaintext: draft });
      target.mutate((list) =>
        list.map((r) =>
          String(r.id) === id
            ? {
                ...r,
                ...(result.row as MessageRecord),
                id: r.id,
                ui_key: r.ui_key,
                created_at: r.created_at,
                reply_resolved: r.reply_resolved,
                plaintext_resolved: result.plaintext ?? draft,
                edited_at: (result.row as MessageRecord).edited_at ?? now,
                local_status: 'sent',
              }
            : r,
        ),
      );
      return;
    }
    const channel = state.selectedChannel!;
    const channelId = String(channel.id);
    const serverId = state.selectedServerId ?? String(channel.server_id);
    const result = await deps.updateChannelMessageWithMls({ senderUserId: userId, serverId, channelId, messageId: message.id, plaintext: draft });
    const profile = getMessagingState().userProfile;
    target.mutate((list) =>
      applyChannelSidechainEvents(
        list.map((r) =>
          String(r.id) === id
            ? {
                ...r,
                ...(result.row as MessageRecord),
                id: r.id,
                ui_key: r.ui_key,
                created_at: r.created_at,
                username: profile?.username ?? r.username,
                display_name: profile?.display_name ?? r.display_name,
                avatar_url: profile?.avatar_url ?? r.avatar_url,
                plaintext_resolved: result.plaintext ?? draft,
                edited_at: (result.row as MessageRecord).edited_at ?? now,
                sidechain_edited_at: now,
                local_status: 'sent',
              }
            : r,
        ),
      ),
    );
  } catch (error) {
    target.mutate((list) => list.map((r) => (String(r.id) === id ? before : r)));
    deps.alert('Edit failed', errorText(error) || 'Failed to edit message.');
  }
}

// --- Deleting ---------------------------------------------------------------------------------------------

export async function handleDeleteMessage(context: ContextMenuState): Promise<void> {
  setMessagingState({ contextMenu: null });
  if (!context.canDelete) return;
  if (!deps.confirm('Delete Message', 'Delete this message?')) return;
  const state = getMessagingState();
  const target = conversationTarget(context.conversation);
  if (!target) return;
  const message = context.message;
  const id = String(message.id);
  target.mutate((list) => list.filter((r) => String(r.id) !== id));
  if (isLocalOnlyMessage(message)) return;
  try {
    const client = await deps.backend();
    if (context.conversation === 'dm') {
      // Only the author deletes a direct or group chat message; the sender filter always applies.
      if (!state.userId) return;
      await removeAttachmentFiles(client, id, 'direct_message_id');
      const { error } = await client.from('direct_messages').delete().eq('id', Number(message.id)).eq('sender_id', state.userId);
      if (error) throw error;
      return;
    }
    await removeAttachmentFiles(client, id, 'channel_message_id');
    let query = client.from('messages').delete().eq('id', Number(message.id));
    if (context.isOwn && state.userId) query = query.eq('sender_id', state.userId);
    const { error } = await query;
    if (error) throw error;
  } catch (error) {
    deps.alert('Delete failed', errorText(error));
  }
}

async function removeAttachmentFiles(client: SupabaseClient, messageId: string, column: 'channel_message_id' | 'direct_message_id'): Promise<void> {
  const { data, error } = await client
    .from('message_attachments')
    .select('storage_path, storage_bucket')
    .eq(column, Number(messageId))
    .neq('status', 'deleted');
  if (error || !Array.isArray(data) || data.length === 0) return;
  const byBucket = new Map<string, string[]>();
  for (const row of data as Array<{ storage_path: string; storage_bucket?: string }>) {
    const bucket = row.storage_bucket || 'message-attachments';
    byBucket.set(bucket, [...(byBucket.get(bucket) ?? []), row.storage_path]);
  }
  for (const [bucket, paths] of byBucket) await client.storage.from(bucket).remove(paths);
}

// --- Reactions and threads --------------------------------------------------------------------------------

function optimisticReaction(channelId: string, userId: string, rootId: string, op: 'add' | 'remove', emote: { id: string; name: string }): MessageRecord {
  const localId = `local:reaction:${Date.now()}:${randomBase36(6)}`;
  const now = new Date().toISOString();
  return {
    id: localId,
    channel_id: channelId,
    sender_id: userId,
    created_at: now,
    ciphertext: LEGACY_CIPHERTEXT_PLACEHOLDER,
    msg_packet: {
      unencrypted: { packet_type: 'sidechain_event', version: 2, recipient: 'channel:' + channelId, event_id: localId, event_type: 'react' },
      sidechain_event: { root_message_id: rootId },
    },
    sidechain_event_resolved: { type: 'react', root_message_id: rootId, actor_user_id: userId, created_at: now, op, emote, row_id: localId, event_id: localId, optimistic: true },
  };
}

export async function reactToChannelMessage(record: MessageRecord, emote: { id: string; name: string }): Promise<void> {
  const state = getMessagingState();
  const userId = state.userId;
  const channel = state.selectedChannel;
  if (!userId || !channel || record.id == null) return;
  if (isLocalOnlyMessage(record)) {
    deps.alert('Still sending', 'Wait for this message to send before reacting.');
    return;
  }
  const channelId = String(channel.id);
  const rootId = String(record.id);
  const current = state.channelMessages.find((r) => String(r.id) === rootId) ?? record;
  const op = hasUserReactedWithEmote(current, userId, emote.id) ? 'remove' : 'add';
  const apply = (row: MessageRecord) => mutateChannelMessageCache(channelId, (list) => applyChannelSidechainEvents(mergeMessagesAscending(list, [row])));
  apply(optimisticReaction(channelId, userId, rootId, op, emote));
  try {
    const { row } = await deps.sendChannelReactionWithMls({ senderUserId: userId, channelId, messageId: record.id, emote, op });
    apply(row as MessageRecord);
  } catch (error) {
    apply(optimisticReaction(channelId, userId, rootId, op === 'add' ? 'remove' : 'add', emote));
    deps.alert('Reaction failed', errorText(error) || 'Failed to react to message.');
  }
}

export async function commentOnChannelThread(record: MessageRecord, text: string): Promise<boolean> {
  const state = getMessagingState();
  const trimmed = text.trim();
  const userId = state.userId;
  const channel = state.selectedChannel;
  if (!userId || !channel || record.id == null || !trimmed) return false;
  if (isLocalOnlyMessage(record)) {
    deps.alert('Still sending', 'Wait for this message to send before opening a thread.');
    return false;
  }
  try {
    const { row } = await deps.sendChannelThreadCommentWithMls({ senderUserId: userId, channelId: channel.id, messageId: record.id, text: trimmed });
    const profile = getMessagingState().userProfile;
    const event = (row as MessageRecord).sidechain_event_resolved;
    const withActor: MessageRecord = {
      ...(row as MessageRecord),
      sidechain_event_resolved: event
        ? { ...event, actor_username: profile?.username ?? null, actor_display_name: profile?.display_name ?? null, actor_avatar_url: profile?.avatar_url ?? null }
        : event,
    };
    mutateChannelMessageCache(String(channel.id), (list) => applyChannelSidechainEvents(mergeMessagesAscending(list, [withActor])));
    return true;
  } catch (error) {
    deps.alert('Thread failed', errorText(error) || 'Failed to send thread comment.');
    return false;
  }
}
