// Channel history and live updates: hydrating rows (local packet cache first, then the channel's MLS
// session), first pages (newest four before the first paint, then the rest of the page as one batch), older
// pages, preloading a server's channels, selecting a channel with its realtime subscription, and the
// insert/update/delete handlers.

import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import type { ChannelRecord } from '../channels/channelModel';
import {
  isMlsChannelMessageRow,
  prepareChannelForMls,
  resolveChannelMessageData,
  resolveChannelSidechainEvent,
} from '../crypto/channelMls';
import { buildChannelConversationId } from '../crypto/conversationIds';
import { LocalPacketStore } from '../crypto/localPacketStore';
import {
  applyChannelSidechainEvents,
  getChannelSidechainRootMessageId,
  getMessagePacket,
  getMessageSenderId,
  isChannelSidechainEventMessage,
  mergeInsertedChannelRow,
  packetClaimsOtherSender,
  mergeMessagesAscending,
  messageInitialRenderBatch,
  messagePageSize,
  oldestRootCreatedAt,
  pageHasMore,
  sortMessagesAscending,
  type MessageRecord,
  type SidechainEvent,
} from './messageModel';
import {
  cacheChannelMessages,
  getCachedChannelMessages,
  getMessagingState,
  getPagination,
  isSelectedChannel,
  mutateChannelMessageCache,
  noteMessagesBelow,
  resetViewport,
  scheduleStickToBottom,
  setMessagingState,
  setPagination,
  showChannelMessages,
  type Profile,
} from './messageStore';
import { markChannelRead } from './unreadState';
import { accountScopeGuard, onAccountScopeEnd } from '../runtime/accountScope';
import { createReadMarker } from './readMarks';

// Rows that arrive while the channel is open and seen move the channel's read mark.
const channelReadMarker = createReadMarker((channelId) => (isSelectedChannel(channelId) ? markChannelRead(channelId) : undefined));

type Id = string | number;

export interface ChannelMessagingDependencies {
  backend(): Promise<SupabaseClient> | SupabaseClient;
  packets(): LocalPacketStore;
  resolveChannelMessageData: typeof resolveChannelMessageData;
  resolveChannelSidechainEvent: typeof resolveChannelSidechainEvent;
  prepareChannelForMls: typeof prepareChannelForMls;
  log(text: string, details?: unknown): void;
}

let packetStore: LocalPacketStore | null = null;
const deps: ChannelMessagingDependencies = {
  backend: loadBackend,
  packets: () => (packetStore ??= new LocalPacketStore()),
  resolveChannelMessageData,
  resolveChannelSidechainEvent,
  prepareChannelForMls,
  log: (text, details) => console.warn(`[Messages] ${text}`, details ?? ''),
};

export function configureChannelMessaging(overrides: Partial<ChannelMessagingDependencies>): void {
  Object.assign(deps, overrides);
}

function log(text: string, details?: unknown) {
  deps.log(text, details);
}

// --- Profiles, memoised for the life of the service -------------------------------------------------------

const profiles = new Map<string, Promise<Profile>>();
const UNKNOWN_PROFILE: Profile = { username: 'unknown', display_name: null, avatar_url: null };

function profileOf(row: Partial<Profile> | null | undefined): Profile {
  if (!row) return UNKNOWN_PROFILE;
  return { username: row.username ?? 'unknown', display_name: row.display_name ?? null, avatar_url: row.avatar_url ?? null };
}

/** Starts reading the profiles of a page's senders not yet known, in one query (each memoised as `getProfile` would). */
function primeProfiles(userIds: ReadonlyArray<string | null>): void {
  const missing = [...new Set(userIds)].filter((id): id is string => !!id && !profiles.has(id));
  if (missing.length < 2) {
    if (missing.length === 1) void getProfile(missing[0]);
    return;
  }
  const read = (async () => {
    try {
      const client = await deps.backend();
      const { data } = await client.from('user_profiles').select('auth_id, username, display_name, avatar_url').in('auth_id', missing);
      return new Map(((data ?? []) as Array<Profile & { auth_id: string }>).map((row) => [row.auth_id, profileOf(row)]));
    } catch {
      return new Map<string, Profile>();
    }
  })();
  for (const id of missing) profiles.set(id, read.then((found) => found.get(id) ?? UNKNOWN_PROFILE));
}

export function getProfile(userId: string | null): Promise<Profile> {
  if (!userId) return Promise.resolve(UNKNOWN_PROFILE);
  let found = profiles.get(userId);
  if (!found) {
    found = (async () => {
      try {
        const client = await deps.backend();
        // Other users' public columns are readable through the profiles view, not the users table.
        const { data } = await client.from('user_profiles').select('username, display_name, avatar_url').eq('auth_id', userId).maybeSingle();
        return profileOf(data as Profile | null);
      } catch {
        return UNKNOWN_PROFILE;
      }
    })();
    profiles.set(userId, found);
  }
  return found;
}

/** A user's changed public profile: the shown list and later rows carry the new name and avatar. */
export function applySenderProfile(userId: string, profile: Profile): void {
  profiles.set(userId, Promise.resolve(profile));
  const selected = getMessagingState().selectedChannel;
  if (!selected) return;
  const shown = getMessagingState().channelMessages;
  if (!shown.some((m) => getMessageSenderId(m) === userId)) return;
  mutateChannelMessageCache(selected.id, (list) => list.map((m) => (getMessageSenderId(m) === userId ? { ...m, ...profile } : m)));
}

export function resetChannelMessaging(): void {
  profiles.clear();
  inFlight.clear();
  awaitedInForeground.clear();
  receivedLookups.clear();
  void removeChannelSubscription();
}

onAccountScopeEnd(async () => {
  resetChannelMessaging();
  await removeChannelSubscription();
  packetStore = null;
});

// --- Hydration (useMessageHydration) ----------------------------------------------------------------------

function ownerOr(owner?: string | null): string | null {
  return owner ?? getMessagingState().userId;
}

/** The local packet just read or written while receiving a row, handed to its hydration (one read per row). */
const receivedLookups = new Map<string, { packet: unknown } | null>();
const lookupKey = (owner: string, id: Id) => `${owner}\u0000${id}`;

async function readLocalPacket(owner: string, id: Id): Promise<{ packet: unknown } | null> {
  const key = lookupKey(owner, id);
  if (receivedLookups.has(key)) {
    const found = receivedLookups.get(key)!;
    receivedLookups.delete(key);
    return found;
  }
  return deps.packets().getPacketByRemoteId(owner, 'messages', String(id));
}

/**
 * A received packet as the local cache keeps it: the plain members are only ever filled in by this device's own
 * decryption, and the sender is the row's writer, whatever the packet claims.
 */
function sealedPacketOf(row: MessageRecord, packet: Record<string, any>): Record<string, any> {
  const encrypted = packet.encrypted;
  if (!encrypted || typeof encrypted !== 'object' || Array.isArray(encrypted)) return packet;
  return {
    ...packet,
    encrypted: { ...encrypted, from_user_id: row.sender_id ?? null, msg_content: null, sidechain_key: null, reply_meta: null },
  };
}

/** `known`: the row's local packet when the caller has just read it (null: none). */
export async function cacheReceivedChannelPacket(
  ownerUserId: string | null,
  channelId: Id,
  row: MessageRecord,
  known?: { packet: unknown } | null,
): Promise<void> {
  if (!ownerUserId || getMessageSenderId(row) === ownerUserId) return;
  const packet = getMessagePacket(row);
  if (!packet) return;
  try {
    // A packet already opened on this device keeps its content: saving the row's sealed packet over it would
    // throw away the plaintext the device may no longer be able to recover.
    const cached = known !== undefined ? known : await deps.packets().getPacketByRemoteId(ownerUserId, 'messages', String(row.id));
    const opened = (cached?.packet as { encrypted?: Record<string, unknown> } | undefined)?.encrypted;
    if (typeof opened?.msg_content === 'string' && opened.msg_content_ciphertext === packet.encrypted?.msg_content_ciphertext) {
      receivedLookups.set(lookupKey(ownerUserId, row.id), cached);
      return;
    }
    const received = sealedPacketOf(row, packet);
    if (!isChannelSidechainEventMessage(row)) receivedLookups.set(lookupKey(ownerUserId, row.id), { packet: received });
    await deps.packets().saveReceivedPacket({
      ownerUserId,
      sourceTable: 'messages',
      conversationId: buildChannelConversationId(String(channelId)),
      remoteMessageId: String(row.id),
      packet: received,
      receivedAt: Date.now(),
    });
  } catch (error) {
    log('Failed to cache local channel packet', error);
  }
}

/** `pendingWrites`: as for `resolveChannelMessageData`, the opened packet's local write is added there, not awaited. */
export async function hydrateChannelMessage(
  row: MessageRecord,
  ownerUserId?: string | null,
  pendingWrites?: Array<Promise<void>>,
): Promise<MessageRecord> {
  const owner = ownerOr(ownerUserId);
  // The sender's profile loads while the row is opened (memoised; never rejects).
  const sender = getMessageSenderId(row);
  void getProfile(sender);
  // A row whose packet claims another author is never opened: it shows as unavailable under its writer.
  if (packetClaimsOtherSender(row)) {
    log('Channel message names a sender other than its writer', { id: row.id });
    return { ...row, ...(await getProfile(sender)) };
  }
  let looked: { packet: unknown } | null | undefined;
  if (owner) {
    try {
      const cached = (looked = await readLocalPacket(owner, row.id));
      const encrypted = (cached?.packet as { encrypted?: Record<string, any> } | undefined)?.encrypted;
      const sealedNow = getMessagePacket(row)?.encrypted?.msg_content_ciphertext;
      if (encrypted && typeof encrypted.msg_content === 'string' && (encrypted.msg_content_ciphertext ?? null) === (sealedNow ?? null)) {
        return {
          ...row,
          plaintext_resolved: encrypted.msg_content,
          sidechain_key_resolved: typeof encrypted.sidechain_key === 'string' ? encrypted.sidechain_key : (row.sidechain_key_resolved ?? null),
          reply_resolved: (encrypted.reply_meta as MessageRecord['reply_resolved']) ?? null,
          resolved_sender_user_id: sender,
          resolved_sender_device_id: row.sender_device_id ?? null,
          ...(await getProfile(sender)),
        };
      }
    } catch (error) {
      log('Failed to load cached MLS channel packet', error);
    }
  }
  if (owner && isMlsChannelMessageRow(row)) {
    try {
      const resolved = await deps.resolveChannelMessageData({ ownerUserId: owner, row, cached: looked, pendingWrites });
      if (resolved.plaintext == null) throw new Error('Channel message could not be opened');
      return {
        ...row,
        plaintext_resolved: resolved.plaintext,
        sidechain_key_resolved: resolved.sidechainKeyBase64,
        reply_resolved: (resolved.replyMeta as MessageRecord['reply_resolved']) ?? null,
        resolved_sender_user_id: sender,
        resolved_sender_device_id: resolved.senderDeviceId,
        ...(await getProfile(sender)),
      };
    } catch (error) {
      log('Failed to resolve MLS channel message', error);
      return { ...row, encryption_unavailable_reason: 'key_recovery_required', ...(await getProfile(sender)) };
    }
  }
  return { ...row, ...(await getProfile(sender)) };
}

export async function hydrateChannelSidechainEvent(eventRow: MessageRecord, rootRecord: MessageRecord | null | undefined): Promise<MessageRecord> {
  if (!rootRecord || !isChannelSidechainEventMessage(eventRow)) return eventRow;
  try {
    const event = (await deps.resolveChannelSidechainEvent({ rootRow: rootRecord, eventRow })) as SidechainEvent | null;
    if (!event) return eventRow;
    const actor = await getProfile(event.actor_user_id ?? null);
    return {
      ...eventRow,
      sidechain_event_resolved: {
        ...event,
        actor_username: actor.username,
        actor_display_name: actor.display_name,
        actor_avatar_url: actor.avatar_url,
      },
    };
  } catch (error) {
    log('Failed to decrypt channel sidechain event', error);
    return eventRow;
  }
}

export function syncChannelMessageRow(channelId: Id, messageId: Id, newRecord: MessageRecord | null): void {
  mutateChannelMessageCache(channelId, (list) => {
    if (!newRecord) return list.filter((r) => String(r.id) !== String(messageId));
    return applyChannelSidechainEvents(
      list.map((r) => (String(r.id) === String(messageId) ? { ...r, ...newRecord, id: r.id, ui_key: r.ui_key } : r)),
    );
  });
}

// --- Pages (useMessageFetchers / useMessageHistory) -------------------------------------------------------

/**
 * Reads the local packets of many rows in one query and hands each to its row's hydration (the next
 * `readLocalPacket`); the rows' packets are returned for their caching, or null when each row must read its own.
 */
async function primeLocalPackets(owner: string | null, rows: MessageRecord[]): Promise<Map<string, { packet: unknown }> | null> {
  if (!owner || rows.length === 0) return null;
  try {
    const found = await deps.packets().getPacketsByRemoteIds(owner, 'messages', rows.map((r) => String(r.id)));
    for (const row of rows) receivedLookups.set(lookupKey(owner, row.id), found.get(String(row.id)) ?? null);
    return found;
  } catch (error) {
    log('Failed to load cached MLS channel packet', error);
    return null;
  }
}

/**
 * Roots hydrated together after one read of their local packets; missing roots of the batch's events read in one
 * select; then events. A root that opens is kept opened by its hydration, so only the roots that stay sealed are
 * cached as received (one sealing and one write per row). The writes of opened roots are added to `writes`: the
 * batch is shown without waiting for them. `packets`: the batch's local packets when the caller started reading them.
 */
async function processBatch(
  channelId: Id,
  batch: MessageRecord[],
  known: MessageRecord[],
  owner: string | null,
  writes: Array<Promise<void>>,
  packets?: Promise<Map<string, { packet: unknown }> | null>,
): Promise<MessageRecord[]> {
  const rootsIn = batch.filter((r) => !isChannelSidechainEventMessage(r));
  const eventsIn = batch.filter(isChannelSidechainEventMessage);
  primeProfiles(batch.map(getMessageSenderId));
  const found = await (packets ?? primeLocalPackets(owner, rootsIn));
  const roots = await Promise.all(
    rootsIn.map(async (row) => {
      if (!found) await cacheReceivedChannelPacket(owner, channelId, row);
      const hydrated = await hydrateChannelMessage(row, owner, writes);
      if (found && hydrated.plaintext_resolved == null) await cacheReceivedChannelPacket(owner, channelId, row, found.get(String(row.id)) ?? null);
      return hydrated;
    }),
  );
  const byId = new Map<string, MessageRecord>();
  for (const r of known) byId.set(String(r.id), r);
  for (const r of roots) byId.set(String(r.id), r);
  const missing = [...new Set(eventsIn.map(getChannelSidechainRootMessageId).filter((id): id is string => !!id && !byId.has(id)))];
  const extra: MessageRecord[] = [];
  if (missing.length > 0) {
    const client = await deps.backend();
    const numeric = missing.map(Number).filter(Number.isFinite);
    const { data } = await client.from('messages').select('*').eq('channel_id', Number(channelId)).in('id', numeric);
    const rows = (data ?? []) as MessageRecord[];
    await primeLocalPackets(owner, rows);
    for (const hydrated of await Promise.all(rows.map((row) => hydrateChannelMessage(row, owner, writes)))) {
      extra.push(hydrated);
      byId.set(String(hydrated.id), hydrated);
    }
  }
  const events = await Promise.all(
    eventsIn.map((e) => hydrateChannelSidechainEvent(e, byId.get(getChannelSidechainRootMessageId(e) ?? '') ?? null)),
  );
  return [...roots, ...extra, ...events];
}

const inFlight = new Map<string, Promise<MessageRecord[]>>();
/** Background fetches a foreground request is waiting on: they paint their batches for it. */
const awaitedInForeground = new Set<string>();

export async function fetchChannelMessages(
  channelId: Id,
  options: { background?: boolean; useCachedFirst?: boolean } = {},
): Promise<MessageRecord[]> {
  const key = String(channelId);
  const foreground = () => !options.background && isSelectedChannel(channelId);
  if (foreground()) setMessagingState({ channelLoading: true });
  if (options.useCachedFirst) {
    const cached = getCachedChannelMessages(channelId);
    if (cached && foreground()) setMessagingState({ channelMessages: cached, channelLoading: false });
  }
  const running = inFlight.get(key);
  if (running) {
    if (!options.background) awaitedInForeground.add(key);
    try {
      const list = await running;
      if (foreground()) setMessagingState({ channelMessages: list, channelLoading: false });
      return list;
    } catch (error) {
      if (foreground()) setMessagingState({ channelLoading: false });
      throw error;
    }
  }
  const painting = () => isSelectedChannel(channelId) && (!options.background || awaitedInForeground.has(key));
  const current = accountScopeGuard();
  const run = (async () => {
    const client = await deps.backend();
    const owner = getMessagingState().userId;
    const { data, error } = await client.rpc('get_channel_message_history', { p_channel_id: Number(channelId), p_limit: messagePageSize });
    if (error) throw Object.assign(new Error(error.message), { code: error.code });
    if (!current()) return [];
    const page = (data ?? []) as MessageRecord[];
    if (page.length === 0) {
      setPagination(channelId, { hasMore: false, isLoadingOlder: false, oldestCreatedAt: null });
      if (!getCachedChannelMessages(channelId)) cacheChannelMessages(channelId, []);
      return getCachedChannelMessages(channelId) ?? [];
    }
    let working = getCachedChannelMessages(channelId) ?? [];
    const writes: Array<Promise<void>> = [];
    // Both batches' local packets are asked for at once, ahead of the first batch's writes.
    const head = page.slice(0, messageInitialRenderBatch);
    const rest = page.slice(messageInitialRenderBatch);
    const roots = (batch: MessageRecord[]) => batch.filter((r) => !isChannelSidechainEventMessage(r));
    const headPackets = primeLocalPackets(owner, roots(head));
    const restPackets = rest.length > 0 ? primeLocalPackets(owner, roots(rest)) : null;
    const step = async (batch: MessageRecord[], packets: Promise<Map<string, { packet: unknown }> | null>) => {
      const processed = await processBatch(channelId, batch, working, owner, writes, packets);
      // Rows read for an account that is no longer shown are dropped.
      if (!current()) throw new Error('account changed');
      working = applyChannelSidechainEvents(mergeMessagesAscending(getCachedChannelMessages(channelId) ?? working, processed));
      cacheChannelMessages(channelId, working);
    };
    await step(head, headPackets);
    if (painting()) {
      setMessagingState((s) => ({ channelMessages: applyChannelSidechainEvents(mergeMessagesAscending(s.channelMessages, working)), channelLoading: false }));
      scheduleStickToBottom(false);
    }
    // The rest of the page is shown at once below, so it is read and opened as one batch.
    if (restPackets) await step(rest, restPackets);
    setPagination(channelId, { hasMore: pageHasMore(page), oldestCreatedAt: oldestRootCreatedAt(page) });
    if (painting()) {
      const merged = applyChannelSidechainEvents(mergeMessagesAscending(getMessagingState().channelMessages, working));
      cacheChannelMessages(channelId, merged);
      setMessagingState({ channelMessages: merged });
      scheduleStickToBottom(false);
    }
    await Promise.all(writes);
    return getCachedChannelMessages(channelId) ?? working;
  })();
  inFlight.set(key, run);
  try {
    return await run;
  } catch (error) {
    if (!current()) return [];
    throw error;
  } finally {
    if (current()) {
      inFlight.delete(key);
      awaitedInForeground.delete(key);
      if (foreground()) setMessagingState({ channelLoading: false });
    }
  }
}

export async function loadOlderChannelMessages(channelId: Id): Promise<void> {
  const pagination = getPagination(channelId);
  if (pagination.isLoadingOlder || !pagination.hasMore || !pagination.oldestCreatedAt) return;
  setPagination(channelId, { isLoadingOlder: true });
  const current = accountScopeGuard();
  try {
    const client = await deps.backend();
    const { data, error } = await client.rpc('get_channel_message_history', {
      p_channel_id: Number(channelId),
      p_limit: messagePageSize,
      p_before: pagination.oldestCreatedAt,
    });
    if (error) throw Object.assign(new Error(error.message), { code: error.code });
    const page = (data ?? []) as MessageRecord[];
    const cached = getCachedChannelMessages(channelId) ?? [];
    const writes: Array<Promise<void>> = [];
    const processed = await processBatch(channelId, page, cached, getMessagingState().userId, writes);
    if (!current()) return;
    const oldest = oldestRootCreatedAt(page) ?? pagination.oldestCreatedAt;
    const next = isSelectedChannel(channelId)
      ? applyChannelSidechainEvents(mergeMessagesAscending(mergeMessagesAscending(cached, getMessagingState().channelMessages), processed))
      : applyChannelSidechainEvents(mergeMessagesAscending(getCachedChannelMessages(channelId) ?? [], processed));
    showChannelMessages(channelId, next);
    setPagination(channelId, { hasMore: pageHasMore(page), isLoadingOlder: false, oldestCreatedAt: oldest });
    await Promise.all(writes);
  } catch (error) {
    if (!current()) return;
    setPagination(channelId, { isLoadingOlder: false });
    log('Failed to load older channel messages', error);
  }
}

/**
 * Starts reading a channel's first page before it is selected: the shell knows the stored channel before the
 * server's channel list has loaded. Its selection then shows what this read has opened so far and waits for the rest.
 */
export function prefetchChannelMessages(channelId: Id): void {
  if (!getMessagingState().userId || getCachedChannelMessages(channelId) || inFlight.has(String(channelId))) return;
  void fetchChannelMessages(channelId, { background: true }).catch((error) => log('Channel prefetch skipped', error));
}

export async function preloadVisibleChannels(serverId: Id, channels: ReadonlyArray<ChannelRecord>): Promise<void> {
  try {
    await Promise.allSettled(
      channels
        // The selected channel is fetched in the foreground by its selection, which paints its newest rows first.
        .filter((c) => c.can_access !== false && (c.type ?? 'text') === 'text' && !isSelectedChannel(c.id))
        .map((c) => fetchChannelMessages(c.id, { background: true })),
    );
  } catch (error) {
    log('Background channel preload skipped for server ' + serverId, error);
  }
}

// --- Selection and the channel's realtime subscription ----------------------------------------------------

let channelSubscription: { client: SupabaseClient; channel: RealtimeChannel } | null = null;

async function removeChannelSubscription(): Promise<void> {
  const current = channelSubscription;
  channelSubscription = null;
  if (current) await current.client.removeChannel(current.channel).catch(() => undefined);
}

export async function selectChannel(channel: ChannelRecord, serverId: Id | null): Promise<void> {
  const channelId = String(channel.id);
  const current = accountScopeGuard();
  setMessagingState({
    selectedChannel: channel,
    selectedServerId: serverId == null ? (channel.server_id == null ? null : String(channel.server_id)) : String(serverId),
    threadRootId: null,
    replyTarget: null,
    contextMenu: null,
  });
  const cached = getCachedChannelMessages(channelId);
  if (cached) {
    setMessagingState({ channelMessages: cached, channelLoading: false });
  } else {
    setMessagingState({ channelMessages: [], channelLoading: true });
  }
  resetViewport();
  scheduleStickToBottom(false, true);
  void markChannelRead(channelId);
  const userId = getMessagingState().userId;
  const server = getMessagingState().selectedServerId;
  if (userId && server && channel.can_access !== false) {
    void deps.prepareChannelForMls({ userId, serverId: server, channelId }).catch((error) => log('Channel MLS preparation skipped', error));
  }
  try {
    await fetchChannelMessages(channelId, { useCachedFirst: !cached });
  } catch (error) {
    log('Failed to load channel messages', error);
  }
  if (!isSelectedChannel(channelId) || !current()) return;
  await removeChannelSubscription();
  if (!isSelectedChannel(channelId) || !current()) return;
  const client = await deps.backend();
  if (!current()) return;
  const filter = `channel_id=eq.${channelId}`;
  const realtime = client
    .channel(`messages:${channelId}:${Date.now()}`)
    .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'messages', filter }, (payload) => {
      if (current()) void handleChannelInsert(channelId, payload.new as MessageRecord);
    })
    .on('postgres_changes', { event: 'UPDATE', schema: 'public', table: 'messages', filter }, (payload) => {
      if (current()) void handleChannelUpdate(channelId, payload.new as MessageRecord);
    })
    .on('postgres_changes', { event: 'DELETE', schema: 'public', table: 'messages', filter }, (payload) => {
      if (current()) void handleChannelDelete(channelId, payload.old as MessageRecord);
    })
    .subscribe();
  channelSubscription = { client, channel: realtime };
}

export function clearChannelSelection(): void {
  setMessagingState({ selectedChannel: null, channelMessages: [], channelLoading: false, threadRootId: null, replyTarget: null });
  void removeChannelSubscription();
}

export async function handleChannelInsert(channelId: string, row: MessageRecord): Promise<void> {
  const current = accountScopeGuard();
  try {
    const wasAtBottom = getMessagingState().viewport.isAtBottom;
    const userId = getMessagingState().userId;
    await cacheReceivedChannelPacket(userId, channelId, row);
    let hydrated: MessageRecord;
    if (isChannelSidechainEventMessage(row)) {
      const rootId = getChannelSidechainRootMessageId(row);
      const list = isSelectedChannel(channelId) ? getMessagingState().channelMessages : (getCachedChannelMessages(channelId) ?? []);
      hydrated = await hydrateChannelSidechainEvent(row, list.find((r) => String(r.id) === rootId));
    } else {
      hydrated = await hydrateChannelMessage(row);
    }
    if (!current()) return;
    let added = false;
    mutateChannelMessageCache(channelId, (list) => {
      const merged = mergeInsertedChannelRow(list, hydrated, userId);
      added = merged.added;
      return merged.list;
    });
    if (added && !isChannelSidechainEventMessage(row) && getMessageSenderId(hydrated) !== userId && isSelectedChannel(channelId)) {
      channelReadMarker.seen(channelId, () => isSelectedChannel(channelId));
    }
    if (wasAtBottom) scheduleStickToBottom(true, true);
    else if (added && !isChannelSidechainEventMessage(row) && getMessageSenderId(hydrated) !== userId && isSelectedChannel(channelId)) {
      noteMessagesBelow(1);
    }
  } catch (error) {
    log('Failed to process channel message insert', error);
  }
}

export async function handleChannelUpdate(channelId: string, row: MessageRecord): Promise<void> {
  try {
    const current = accountScopeGuard();
    await cacheReceivedChannelPacket(getMessagingState().userId, channelId, row);
    const hydrated = await hydrateChannelMessage(row);
    if (current()) syncChannelMessageRow(channelId, row.id, hydrated);
  } catch (error) {
    log('Failed to process channel message update', error);
  }
}

export async function handleChannelDelete(channelId: string, old: MessageRecord): Promise<void> {
  try {
    if (old?.id == null) return;
    syncChannelMessageRow(channelId, old.id, null);
  } catch (error) {
    log('Failed to process channel message delete', error);
  }
}

export { sortMessagesAscending };
