// Message records as the client holds them: Backend rows plus the fields added after decryption and lookup,
// the content envelope, ordering and merging, sidechain events (edits, reactions, thread comments) and the
// display list with its join divider. Pure functions only.

import { CHANNEL_CIPHERTEXT_PLACEHOLDER } from '../crypto/channelCrypto';

export const LEGACY_CIPHERTEXT_PLACEHOLDER = CHANNEL_CIPHERTEXT_PLACEHOLDER;
export const messagePageSize = 50;
export const messageInitialRenderBatch = 4;

export const UNAVAILABLE_KEY_RECOVERY = 'Encrypted history unavailable until this device receives the conversation key';
export const UNAVAILABLE_ON_DEVICE = 'Encrypted message unavailable on this device';

export type Id = string | number;
export type LocalStatus = 'sending' | 'sent' | 'failed';

export interface ReplyMeta {
  mode?: string;
  message_id?: string;
  root_message_id?: string;
  parent_message_id?: string;
  preview_text?: string;
  sender_user_id?: string | null;
  sender_display_name?: string | null;
  sender_username?: string | null;
  text?: string;
}

export interface SidechainEvent {
  type: 'edit' | 'react' | 'thread_comment' | string;
  root_message_id: string;
  actor_user_id?: string | null;
  created_at?: string | null;
  body?: { text?: unknown } | null;
  op?: 'add' | 'remove';
  emote?: { id: string; name: string } | null;
  row_id?: Id;
  event_id?: string;
  actor_username?: string | null;
  actor_display_name?: string | null;
  actor_avatar_url?: string | null;
  optimistic?: boolean;
}

export interface ReactionSummary {
  emote_id: string;
  emote_name: string;
  count: number;
  actor_user_ids: string[];
}

export interface MessageRecord {
  id: Id;
  channel_id?: Id;
  sender_id?: string | null;
  sender_device_id?: number | null;
  recipient_id?: string | null;
  group_chat_id?: Id | null;
  ciphertext?: string | null;
  msg_packet?: unknown;
  mls_group_id?: number | null;
  mls_epoch?: number | null;
  mls_message_type?: string | null;
  mls_wire_format?: string | null;
  mls_content_type?: string | null;
  mls_authenticated_data?: unknown;
  mls_message?: unknown;
  key_epoch_id?: number | null;
  created_at?: string | null;
  edited_at?: string | null;
  plaintext_resolved?: string | null;
  resolved_sender_user_id?: string | null;
  resolved_sender_device_id?: number | null;
  sidechain_key_resolved?: string | null;
  reply_resolved?: ReplyMeta | null;
  username?: string | null;
  display_name?: string | null;
  avatar_url?: string | null;
  encryption_unavailable_reason?: string | null;
  ui_key?: string;
  local_status?: LocalStatus;
  local_error?: string | null;
  sidechain_event_resolved?: SidechainEvent | null;
  sidechain_reaction_events?: SidechainEvent[];
  sidechain_reactions?: ReactionSummary[];
  sidechain_thread_comments?: SidechainEvent[];
  sidechain_thread_count?: number;
  sidechain_edited_at?: string | null;
  [key: string]: unknown;
}

export interface JoinDivider {
  id: string;
  kind: 'join_divider';
  hiddenCount: number;
  joinedAt: string;
}

export type DisplayItem = MessageRecord | JoinDivider;

type Obj = Record<string, any>;

function isObject(value: unknown): value is Obj {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

function parseObject(value: unknown): Obj | null {
  if (isObject(value)) return value;
  if (typeof value !== 'string') return null;
  try {
    const parsed = JSON.parse(value);
    return isObject(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

export function getMessagePacket(row: Partial<MessageRecord> | null | undefined): Obj | null {
  return parseObject(row?.msg_packet);
}

function presentText(value: unknown): value is string {
  return typeof value === 'string' && value !== '';
}

/**
 * The author of a row is the Backend's `sender_id` (bound to the writer): a packet's own claim of its sender is
 * never taken. Records without a row sender (none reach the screens today) fall back to the resolved sender.
 */
export function getMessageSenderId(row: Partial<MessageRecord> | null | undefined): string | null {
  if (!row) return null;
  if (presentText(row.sender_id)) return row.sender_id;
  return presentText(row.resolved_sender_user_id) ? row.resolved_sender_user_id : null;
}

/** A packet naming a sender other than its row's writer is forged: it is never opened or shown as theirs. */
export function packetClaimsOtherSender(row: Partial<MessageRecord> | null | undefined): boolean {
  const encrypted = getMessagePacket(row)?.encrypted;
  if (!isObject(encrypted) || !presentText(row?.sender_id)) return false;
  return [encrypted.from_user_id, encrypted.from].some((claim) => presentText(claim) && claim !== row!.sender_id);
}

/** Channel rows are always sealed: their only readable content is what this device decrypted. */
function isChannelRow(row: Partial<MessageRecord>): boolean {
  return row.channel_id != null && row.channel_id !== '';
}

// --- Content envelope -------------------------------------------------------------------------------------

export interface EncryptedMessageAttachment {
  kind: 'file';
  id: string;
  storage_bucket: string;
  storage_path: string;
  name: string;
  mime_type: string;
  size: number;
  key_base64: string;
  iv_base64: string;
  [key: string]: unknown;
}

export function isEncryptedMessageAttachment(value: unknown): value is EncryptedMessageAttachment {
  if (!isObject(value) || value.kind !== 'file') return false;
  for (const key of ['id', 'storage_bucket', 'storage_path', 'name', 'mime_type', 'key_base64', 'iv_base64']) {
    if (typeof value[key] !== 'string') return false;
  }
  if (typeof value.size !== 'number' || !Number.isSafeInteger(value.size) || value.size < 0) return false;
  // Bounded, so another client's envelope cannot hand this one huge or malformed fields.
  if (!/^[A-Za-z0-9+/]{43}=$/.test(value.key_base64 as string) || !/^[A-Za-z0-9+/]{16}$/.test(value.iv_base64 as string)) return false;
  return (value.name as string).length <= 255 && (value.mime_type as string).length <= 255
    && (value.id as string).length <= 64 && (value.storage_path as string).length <= 128;
}

/** At most this many files travel with one message. */
export const MAX_MESSAGE_ATTACHMENTS = 10;

export function buildMessageContentEnvelope(text: string, attachments: ReadonlyArray<unknown> = []): string {
  const valid = attachments.filter(isEncryptedMessageAttachment);
  if (valid.length === 0) return text;
  return JSON.stringify({ halvane_message: 1, text, attachments: valid });
}

export function parseMessageContentEnvelope(content: string): { text: string; attachments?: EncryptedMessageAttachment[] } {
  // Most texts are not JSON: skip the parse and its exception.
  if (!content.trimStart().startsWith('{')) return { text: content };
  let parsed: unknown;
  try {
    parsed = JSON.parse(content);
  } catch {
    return { text: content };
  }
  if (!isObject(parsed) || parsed.halvane_message !== 1 || typeof parsed.text !== 'string') return { text: content };
  const attachments = Array.isArray(parsed.attachments)
    ? parsed.attachments.slice(0, MAX_MESSAGE_ATTACHMENTS).filter(isEncryptedMessageAttachment)
    : [];
  return attachments.length > 0 ? { text: parsed.text, attachments } : { text: parsed.text };
}

/** The decrypted text, the packet's clear content, or a legacy ciphertext that is not the placeholder. */
export function getRawMessageContent(row: Partial<MessageRecord>): string | null {
  if (typeof row.plaintext_resolved === 'string') return row.plaintext_resolved;
  // Clear text another client put into a channel row (in its packet or the legacy column) is never shown.
  if (isChannelRow(row)) return null;
  const content = getMessagePacket(row)?.encrypted?.msg_content;
  if (typeof content === 'string') return content;
  if (typeof row.ciphertext === 'string' && row.ciphertext !== LEGACY_CIPHERTEXT_PLACEHOLDER) return row.ciphertext;
  return null;
}

export function isMlsChannelRow(row: Partial<MessageRecord>): boolean {
  if (row.mls_group_id == null) return false;
  const mls = parseObject(row.mls_message);
  if (mls && presentText(mls.message)) return true;
  return typeof getMessagePacket(row)?.encrypted?.mls_message === 'string' || row.mls_message_type === 'application';
}

export function unavailableText(row: Partial<MessageRecord>): string {
  return row.encryption_unavailable_reason === 'key_recovery_required' ? UNAVAILABLE_KEY_RECOVERY : UNAVAILABLE_ON_DEVICE;
}

export function getMessageContent(row: Partial<MessageRecord>): string {
  const raw = getRawMessageContent(row);
  if (raw != null) return parseMessageContentEnvelope(raw).text;
  return isMlsChannelRow(row) || isChannelRow(row) ? unavailableText(row) : '';
}

export function getMessageAttachments(row: Partial<MessageRecord>): EncryptedMessageAttachment[] {
  const raw = getRawMessageContent(row);
  return raw == null ? [] : parseMessageContentEnvelope(raw).attachments ?? [];
}

export function isEditedMessage(row: Partial<MessageRecord>): boolean {
  return presentText(row.edited_at) || presentText(row.sidechain_edited_at);
}

export function getLocalSendStatus(row: Partial<MessageRecord>): LocalStatus | null {
  const status = row.local_status;
  return status === 'sending' || status === 'failed' || status === 'sent' ? status : null;
}

export function isLocalOnlyMessage(row: Partial<MessageRecord>): boolean {
  return typeof row.id === 'string' && row.id.startsWith('local:');
}

function randomBase36(length: number): string {
  let out = '';
  while (out.length < length) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}

export function buildLocalMessageId(kind: string, now: number = Date.now()): string {
  return `local:${kind}:${now}:${randomBase36(6)}`;
}

function timeOf(value: unknown): number {
  if (typeof value !== 'string' || !value) return 0;
  const t = Date.parse(value);
  return Number.isNaN(t) ? 0 : t;
}

export function buildOptimisticCreatedAt(list: ReadonlyArray<Partial<MessageRecord>>, now: number = Date.now()): string {
  let newest = -Infinity;
  for (const row of list) newest = Math.max(newest, timeOf(row.created_at));
  return new Date(Math.max(now, newest + 1)).toISOString();
}

// --- Order and merge --------------------------------------------------------------------------------------

function compareIds(a: Id, b: Id): number {
  const na = typeof a === 'number' ? a : a !== '' && /^-?\d+(\.\d+)?$/.test(String(a).trim()) ? Number(a) : NaN;
  const nb = typeof b === 'number' ? b : b !== '' && /^-?\d+(\.\d+)?$/.test(String(b).trim()) ? Number(b) : NaN;
  if (Number.isFinite(na) && Number.isFinite(nb)) return na - nb;
  const ta = String(a);
  const tb = String(b);
  return ta < tb ? -1 : ta > tb ? 1 : 0;
}

export function compareMessages(a: Partial<MessageRecord>, b: Partial<MessageRecord>): number {
  const diff = timeOf(a.created_at) - timeOf(b.created_at);
  if (diff !== 0) return diff;
  return compareIds(a.id ?? '', b.id ?? '');
}

export function sortMessagesAscending<T extends Partial<MessageRecord>>(list: ReadonlyArray<T>): T[] {
  return [...list].sort(compareMessages);
}

export function mergeMessagesAscending<T extends Partial<MessageRecord>>(a: ReadonlyArray<T>, b: ReadonlyArray<T>): T[] {
  const byId = new Map<string, T>();
  for (const row of a) byId.set(String(row.id), row);
  for (const row of b) byId.set(String(row.id), row);
  return sortMessagesAscending([...byId.values()]);
}

export function getOldestCreatedAt(list: ReadonlyArray<Partial<MessageRecord>>): string | null {
  return sortMessagesAscending(list)[0]?.created_at ?? null;
}

// --- Sidechain events -------------------------------------------------------------------------------------

export function isChannelSidechainEventMessage(row: Partial<MessageRecord>): boolean {
  return getMessagePacket(row)?.unencrypted?.packet_type === 'sidechain_event';
}

export function getChannelSidechainRootMessageId(row: Partial<MessageRecord>): string | null {
  const root = getMessagePacket(row)?.sidechain_event?.root_message_id;
  return root == null || root === '' ? null : String(root);
}

export function getRenderableChannelMessages(list: ReadonlyArray<MessageRecord>): MessageRecord[] {
  return list.filter((row) => !isChannelSidechainEventMessage(row));
}

export function reduceChannelReactionEvents(events: ReadonlyArray<SidechainEvent>): ReactionSummary[] {
  const latest = new Map<string, SidechainEvent>();
  const reacts = events
    .filter((e) => e.type === 'react')
    .map((e, index) => ({ e, index }))
    .sort((x, y) => timeOf(x.e.created_at) - timeOf(y.e.created_at) || x.index - y.index);
  for (const { e } of reacts) {
    const emoteId = e.emote?.id;
    if (!presentText(e.actor_user_id) || !presentText(emoteId)) continue;
    const key = `${e.actor_user_id}\u0000${emoteId}`;
    latest.delete(key);
    latest.set(key, e);
  }
  const summaries = new Map<string, ReactionSummary>();
  for (const e of latest.values()) {
    if (e.op !== 'add') continue;
    const id = e.emote!.id;
    let summary = summaries.get(id);
    if (!summary) {
      summary = { emote_id: id, emote_name: e.emote!.name ?? '', count: 0, actor_user_ids: [] };
      summaries.set(id, summary);
    }
    summary.count += 1;
    summary.actor_user_ids.push(e.actor_user_id!);
  }
  return [...summaries.values()].sort(
    (a, b) => b.count - a.count || (a.emote_name < b.emote_name ? -1 : a.emote_name > b.emote_name ? 1 : 0),
  );
}

export function hasUserReactedWithEmote(row: Partial<MessageRecord>, userId: string, emoteId: string): boolean {
  const summaries = row.sidechain_reactions ?? reduceChannelReactionEvents(row.sidechain_reaction_events ?? []);
  return !!summaries.find((s) => s.emote_id === emoteId)?.actor_user_ids.includes(userId);
}

export function applyChannelSidechainEvents(list: ReadonlyArray<MessageRecord>): MessageRecord[] {
  const events: MessageRecord[] = [];
  const roots = new Map<string, MessageRecord>();
  for (const row of list) {
    if (isChannelSidechainEventMessage(row)) events.push(row);
    else
      roots.set(String(row.id), {
        ...row,
        sidechain_reaction_events: [...(row.sidechain_reaction_events ?? [])],
        sidechain_thread_comments: [...(row.sidechain_thread_comments ?? [])],
      });
  }
  const resolved = events
    .filter((row) => row.sidechain_event_resolved)
    .map((row, index) => ({ row, index, at: timeOf(row.sidechain_event_resolved!.created_at ?? row.created_at) }))
    .sort((x, y) => x.at - y.at || x.index - y.index);
  for (const { row } of resolved) {
    const event = row.sidechain_event_resolved!;
    const rootId = presentText(event.root_message_id) ? event.root_message_id : getChannelSidechainRootMessageId(row);
    const root = rootId == null ? undefined : roots.get(String(rootId));
    if (!root) continue;
    if (event.type === 'edit') {
      if (presentText(event.actor_user_id) && event.actor_user_id !== getMessageSenderId(root)) continue;
      const text = event.body?.text;
      if (typeof text !== 'string') continue;
      const at = event.created_at ?? row.created_at ?? null;
      root.plaintext_resolved = text;
      root.edited_at = at;
      root.sidechain_edited_at = at;
    } else if (event.type === 'react') {
      if (presentText(event.event_id) && root.sidechain_reaction_events!.some((e) => e.event_id === event.event_id)) continue;
      root.sidechain_reaction_events!.push(event);
      root.sidechain_reactions = reduceChannelReactionEvents(root.sidechain_reaction_events!);
    } else if (event.type === 'thread_comment') {
      if (presentText(event.event_id) && root.sidechain_thread_comments!.some((e) => e.event_id === event.event_id)) continue;
      root.sidechain_thread_comments!.push(event);
      root.sidechain_thread_comments!.sort((a, b) => timeOf(a.created_at) - timeOf(b.created_at));
      root.sidechain_thread_count = root.sidechain_thread_comments!.length;
    }
  }
  return sortMessagesAscending([...roots.values(), ...events]);
}

// --- Display list -----------------------------------------------------------------------------------------

export function isChannelJoinDivider(item: unknown): item is JoinDivider {
  return isObject(item) && item.kind === 'join_divider';
}

function validTime(value: unknown): number | null {
  if (typeof value !== 'string' || !value) return null;
  const t = Date.parse(value);
  return Number.isNaN(t) ? null : t;
}

export function buildChannelDisplayMessages(list: ReadonlyArray<MessageRecord>, joinedAt: string | null | undefined): DisplayItem[] {
  const visible = getRenderableChannelMessages(applyChannelSidechainEvents(list));
  const joined = validTime(joinedAt);
  if (joined == null) return visible;
  const hiddenCount = visible.filter((row) => {
    const t = validTime(row.created_at);
    return t != null && t < joined;
  }).length;
  if (hiddenCount === 0) return visible;
  const divider: JoinDivider = { id: `join-divider-${joinedAt}`, kind: 'join_divider', hiddenCount, joinedAt: joinedAt! };
  return [divider, ...visible.filter((row) => {
    const t = validTime(row.created_at);
    return t == null || t >= joined;
  })];
}

/** Roots of a history page count against the page size; events never do. */
export function pageHasMore(page: ReadonlyArray<MessageRecord>): boolean {
  return page.filter((row) => !isChannelSidechainEventMessage(row)).length === messagePageSize;
}

/** The oldest root of a page, or null when the page has none. */
export function oldestRootCreatedAt(page: ReadonlyArray<MessageRecord>): string | null {
  return getOldestCreatedAt(page.filter((row) => !isChannelSidechainEventMessage(row)));
}

// --- Realtime insert merge --------------------------------------------------------------------------------

/**
 * Merges an inserted row into the list. An own row replaces the first optimistic record of the same content in
 * place (keeping its list key) and is marked sent; a row already present changes nothing.
 */
export function mergeInsertedChannelRow(
  list: ReadonlyArray<MessageRecord>,
  row: MessageRecord,
  userId: string | null,
): { list: MessageRecord[]; added: boolean } {
  if (isChannelSidechainEventMessage(row)) {
    return { list: applyChannelSidechainEvents(mergeMessagesAscending(list, [row])), added: true };
  }
  if (userId && getMessageSenderId(row) === userId) {
    const content = getMessageContent(row);
    const index = list.findIndex(
      (r) => isLocalOnlyMessage(r) && getLocalSendStatus(r) != null && getMessageSenderId(r) === userId && getMessageContent(r) === content,
    );
    if (index >= 0) {
      const local = list[index];
      const next = [...list];
      next[index] = { ...row, ui_key: local.ui_key ?? String(local.id), local_status: 'sent', local_error: null };
      return { list: applyChannelSidechainEvents(next.filter((r, i) => i === index || String(r.id) !== String(row.id))), added: false };
    }
  }
  if (list.some((r) => String(r.id) === String(row.id))) return { list: [...list], added: false };
  return { list: applyChannelSidechainEvents(mergeMessagesAscending(list, [row])), added: true };
}

/** Replaces the optimistic record by the stored row once the send returns. */
export function replaceOptimisticWithStored(
  list: ReadonlyArray<MessageRecord>,
  localId: string,
  stored: MessageRecord,
): MessageRecord[] {
  const echoed = list.find((r) => String(r.id) === String(stored.id));
  const uiKey = echoed?.ui_key ?? localId;
  const rest = list.filter((r) => String(r.id) !== localId && String(r.id) !== String(stored.id));
  return applyChannelSidechainEvents(mergeMessagesAscending(rest, [{ ...stored, ui_key: uiKey, local_status: 'sent', local_error: null }]));
}

// --- Grouping and time labels -----------------------------------------------------------------------------

export const GROUPING_GAP_MS = 300_000;

export function showsMessageHeader(item: DisplayItem, previous: DisplayItem | null | undefined): boolean {
  if (isChannelJoinDivider(item)) return false;
  if (!previous || isChannelJoinDivider(previous)) return true;
  if (getMessageSenderId(previous) !== getMessageSenderId(item)) return true;
  return timeOf(item.created_at) - timeOf(previous.created_at) >= GROUPING_GAP_MS;
}

// Formatters are made once: building one costs far more than formatting a time with it.
let shortTimeFormat: Intl.DateTimeFormat | null = null;
let numericDateFormat: Intl.DateTimeFormat | null = null;

export function formatShortTime(value: string | null | undefined): string {
  const t = validTime(value);
  if (t == null) return '';
  shortTimeFormat ??= new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });
  return shortTimeFormat.format(t);
}

export function formatMessageTimestamp(value: string | null | undefined, now: Date = new Date()): string {
  const t = validTime(value);
  if (t == null) return '';
  const date = new Date(t);
  const time = formatShortTime(value);
  const startOfToday = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  if (t >= startOfToday) return time;
  if (t >= startOfToday - 86_400_000) return `Yesterday · ${time}`;
  numericDateFormat ??= new Intl.DateTimeFormat(undefined, { month: '2-digit', day: '2-digit', year: 'numeric' });
  return `${numericDateFormat.format(date)} · ${time}`;
}

export function joinDividerText(divider: JoinDivider, compact = false): string {
  const date = new Date(divider.joinedAt);
  const day = date.toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
  const time = date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  const noun = divider.hiddenCount === 1 ? 'message' : 'messages';
  const joined = compact ? 'above · joined' : 'above - joined';
  return `${divider.hiddenCount} encrypted ${noun} ${joined} ${day} at ${time}`;
}

/** Keeps records (never dividers) whose content, sender name or reply preview contains the query. */
export function filterDisplayItems(items: ReadonlyArray<DisplayItem>, query: string): DisplayItem[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...items];
  return items.filter((item) => {
    if (isChannelJoinDivider(item)) return false;
    const name = item.display_name || item.username || '';
    const preview = item.reply_resolved?.preview_text ?? '';
    return [getMessageContent(item), name, preview].some((text) => String(text).toLowerCase().includes(q));
  });
}
