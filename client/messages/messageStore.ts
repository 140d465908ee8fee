// Messaging state of the signed-in session: per-channel caches and pagination, the shown list of the selected
// channel, its loading flag, composer state (draft, reply target, edit dialog, open thread), the viewport
// signals of the list view and the unread counts. Screens subscribe through useMessagingState.

import { useSyncExternalStore } from 'react';
import type { ChannelRecord } from '../channels/channelModel';
import { getOldestCreatedAt, sortMessagesAscending, type MessageRecord } from './messageModel';
import { onAccountScopeEnd } from '../runtime/accountScope';

export interface Pagination {
  hasMore: boolean;
  isLoadingOlder: boolean;
  oldestCreatedAt: string | null;
}

export const DEFAULT_PAGINATION: Pagination = { hasMore: true, isLoadingOlder: false, oldestCreatedAt: null };

export interface ReplyTarget {
  mode: 'reply';
  message: MessageRecord;
  rootMessageId?: string;
}

export interface ContextMenuState {
  visible: boolean;
  x: number;
  y: number;
  message: MessageRecord;
  conversation: 'channel' | 'dm';
  isOwn: boolean;
  canDelete: boolean;
  reportedUserId: string | null;
  serverId: string | null;
}

export interface EditDialogState {
  visible: boolean;
  context: ContextMenuState;
  draft: string;
}

export interface Profile {
  username: string | null;
  display_name: string | null;
  avatar_url: string | null;
}

export interface ViewportState {
  isAtBottom: boolean;
  shouldStickToBottom: boolean;
  showJumpToBottom: boolean;
  bottomUnreadCount: number;
  /** Raised whenever the list should scroll to its end; the view follows it. */
  stickRequest: number;
  stickAnimated: boolean;
}

export interface MessagingState {
  userId: string | null;
  userProfile: Profile | null;
  selectedServerId: string | null;
  selectedChannel: ChannelRecord | null;
  /** Join time shown as the divider when the server's forward encryption is on. */
  joinedAt: string | null;
  channelMessages: MessageRecord[];
  channelLoading: boolean;
  pagination: Record<string, Pagination>;
  channelDraft: string;
  replyTarget: ReplyTarget | null;
  /** Reply target of the DM side, apart from the channel one. */
  dmReplyTarget: ReplyTarget | null;
  editDialog: EditDialogState | null;
  contextMenu: ContextMenuState | null;
  threadRootId: string | null;
  threadDraft: string;
  searchQuery: string;
  canManageMessages: boolean;
  channelUnread: Record<string, number>;
  unreadContext: Array<{ id: string; server_id: string }>;
  viewport: ViewportState;
}

const INITIAL_VIEWPORT: ViewportState = {
  isAtBottom: true,
  shouldStickToBottom: true,
  showJumpToBottom: false,
  bottomUnreadCount: 0,
  stickRequest: 0,
  stickAnimated: false,
};

function initialState(): MessagingState {
  return {
    userId: null,
    userProfile: null,
    selectedServerId: null,
    selectedChannel: null,
    joinedAt: null,
    channelMessages: [],
    channelLoading: false,
    pagination: {},
    channelDraft: '',
    replyTarget: null,
    dmReplyTarget: null,
    editDialog: null,
    contextMenu: null,
    threadRootId: null,
    threadDraft: '',
    searchQuery: '',
    canManageMessages: false,
    channelUnread: {},
    unreadContext: [],
    viewport: INITIAL_VIEWPORT,
  };
}

let state: MessagingState = initialState();
const listeners = new Set<() => void>();
const channelCache = new Map<string, MessageRecord[]>();

export function getMessagingState(): MessagingState {
  return state;
}

export function setMessagingState(patch: Partial<MessagingState> | ((s: MessagingState) => Partial<MessagingState>)): void {
  state = { ...state, ...(typeof patch === 'function' ? patch(state) : patch) };
  for (const listener of listeners) listener();
}

export function resetMessagingState(): void {
  channelCache.clear();
  state = initialState();
  for (const listener of listeners) listener();
}

onAccountScopeEnd(() => resetMessagingState());

export function subscribeMessaging(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useMessagingState(): MessagingState {
  return useSyncExternalStore(subscribeMessaging, getMessagingState, getMessagingState);
}

export function isSelectedChannel(channelId: string | number): boolean {
  return state.selectedChannel != null && String(state.selectedChannel.id) === String(channelId);
}

// --- Caches (useMessageStorage) ---------------------------------------------------------------------------

export function cacheChannelMessages(channelId: string | number, list: ReadonlyArray<MessageRecord>): void {
  channelCache.set(String(channelId), sortMessagesAscending(list));
}

export function getCachedChannelMessages(channelId: string | number): MessageRecord[] | null {
  return channelCache.get(String(channelId)) ?? null;
}

export function getPagination(channelId: string | number): Pagination {
  return state.pagination[String(channelId)] ?? DEFAULT_PAGINATION;
}

export function setPagination(channelId: string | number, patch: Partial<Pagination>): void {
  const key = String(channelId);
  setMessagingState((s) => ({ pagination: { ...s.pagination, [key]: { ...(s.pagination[key] ?? DEFAULT_PAGINATION), ...patch } } }));
}

/** Shows a list for the selected channel (and caches it). */
export function showChannelMessages(channelId: string | number, list: ReadonlyArray<MessageRecord>): void {
  cacheChannelMessages(channelId, list);
  if (isSelectedChannel(channelId)) setMessagingState({ channelMessages: getCachedChannelMessages(channelId)! });
}

/**
 * Applies a change to the shown list (selected channel) or the cached list, sorts it, updates the oldest time,
 * caches it and shows it when selected.
 */
export function mutateChannelMessageCache(
  channelId: string | number,
  change: (list: MessageRecord[]) => MessageRecord[],
): MessageRecord[] {
  const selected = isSelectedChannel(channelId);
  const base = selected ? state.channelMessages : (getCachedChannelMessages(channelId) ?? []);
  const next = sortMessagesAscending(change([...base]));
  cacheChannelMessages(channelId, next);
  setPagination(channelId, { oldestCreatedAt: getOldestCreatedAt(next) });
  if (selected) setMessagingState({ channelMessages: next });
  return next;
}

// --- Viewport signals (useMessageViewport) ----------------------------------------------------------------

function setViewport(patch: Partial<ViewportState>): void {
  setMessagingState((s) => ({ viewport: { ...s.viewport, ...patch } }));
}

export function scheduleStickToBottom(animated = true, force = false): void {
  if (force) setViewport({ isAtBottom: true, shouldStickToBottom: true, showJumpToBottom: false, bottomUnreadCount: 0 });
  if (!state.viewport.shouldStickToBottom) return;
  setViewport({ stickRequest: state.viewport.stickRequest + 1, stickAnimated: animated });
}

export function jumpToBottom(animated = true): void {
  scheduleStickToBottom(animated, true);
}

export function noteMessagesBelow(count = 1): void {
  setViewport({ shouldStickToBottom: false, showJumpToBottom: true, bottomUnreadCount: state.viewport.bottomUnreadCount + count });
}

export function resetViewport(): void {
  setViewport({ isAtBottom: true, shouldStickToBottom: true, showJumpToBottom: false, bottomUnreadCount: 0 });
}

/** Scroll reports from the list view. */
export function reportScrollPosition(nearBottom: boolean): void {
  const v = state.viewport;
  if (nearBottom) {
    if (!v.isAtBottom || !v.shouldStickToBottom || v.showJumpToBottom || v.bottomUnreadCount) {
      setViewport({ isAtBottom: true, shouldStickToBottom: true, showJumpToBottom: false, bottomUnreadCount: 0 });
    }
  } else if (v.isAtBottom || v.shouldStickToBottom || !v.showJumpToBottom) {
    setViewport({ isAtBottom: false, shouldStickToBottom: false, showJumpToBottom: true });
  }
}
