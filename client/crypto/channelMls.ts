// Channel MLS sessions and channel keys. Each channel has one MLS group whose single member is the channel
// itself; its engine state and current channel key live on the Backend as the channel's snapshot, which every
// member imports under a private runtime client id. Root messages are sealed with the channel key and sent as
// MLS application messages; edits, reactions and thread comments are sidechain events sealed with the root
// message's sidechain key.

import type { SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import {
  CHANNEL_CIPHERTEXT_PLACEHOLDER,
  buildRootMlsPlaintext,
  buildRootPacket,
  buildSidechainEventPacket,
  clearImportedChannelKeys,
  decryptSidechainPayload,
  decryptWithChannelKey,
  encryptSidechainPayload,
  encryptWithChannelKey,
  generateSymmetricKey,
  parseJsonColumn,
  parseRootMlsPlaintext,
  requireChannelCrypto,
  type RootPacket,
  type RootPacketEncrypted,
  type SidechainEventType,
} from './channelCrypto';
import { buildChannelConversationId } from './conversationIds';
import { LocalGroupStore } from './localGroupStore';
import { LocalPacketStore } from './localPacketStore';
import { ensureLocalMlsClient, onChannelMlsRuntimeStateCleared } from './localMlsDevice';
import { getMlsEngineClient, MLS_CIPHERSUITE, type MlsEngineClient } from './mlsEngineClient';
import type { ExportedClientState, ExportedGroupState } from './mlsEngineTypes';

export const CHANNEL_DEVICE_ID = 'shared-channel-state';
export const channelUserId = (channelId: string | number) => `channel:${channelId}`;
export const channelIdentity = (channelId: string | number) => `channel:${channelId}`;

export const SESSION_NOT_CREATED = 'Managed MLS channel session has not been created yet.';
export const GROUP_METADATA_FAILED = 'Failed to create or load MLS channel group metadata.';
export const NO_SIDECHAIN_KEY = 'This message does not have a sidechain key yet.';
export const ROOT_NOT_FOUND_REACTION = 'Root message not found for reaction.';
export const ROOT_NOT_FOUND_THREAD = 'Root message not found for thread comment.';

const RETRY_DELAY_MS = 150;
const KEY_EPOCH_ATTEMPTS = 2;
const SNAPSHOT_ATTEMPTS = 5;

export const KEY_EPOCH_FAILED = 'Could not record a new channel key. Try again.';
export const SNAPSHOT_CONFLICT = 'The channel encryption state changed while writing it.';

/** The snapshot changed since this session read it; the write did not land. */
export class SnapshotConflict extends Error {
  constructor() {
    super(SNAPSHOT_CONFLICT);
    this.name = 'SnapshotConflict';
  }
}

type Id = string | number;
type Row = Record<string, any>;

export interface ChannelSessionHandle {
  dbGroupId: number;
  groupId: string;
  runtimeClientId: string;
  senderDevicePk: number | null;
  channelKeyBase64: string;
  currentEpochId: number | null;
}

export interface ResolvedChannelMessage {
  plaintext: string | null;
  senderUserId: string | null;
  senderDeviceId: number | null;
  sidechainKeyBase64: string | null;
  replyMeta: Record<string, unknown> | null;
}

export interface ResolvedSidechainEvent extends Record<string, unknown> {
  row_id: Id;
  event_id: string;
  type: SidechainEventType;
  root_message_id: string;
  actor_user_id: string;
  created_at: string | null;
}

/** A session plus the snapshot version its channel key and epoch id were read from. */
interface SessionState extends ChannelSessionHandle {
  stateVersion: number;
}

interface GroupRow {
  id: number;
  group_identifier: string;
  current_epoch: number | null;
}

interface SnapshotPayload {
  client_state?: unknown;
  group_state?: unknown;
  channel_key_base64?: string | null;
  current_key_epoch_id?: number | null;
}

interface Snapshot {
  mls_group_id: number;
  channel_id: number;
  server_id: number | null;
  group_identifier: string;
  current_epoch: number | null;
  state_version: number;
  client_state: ExportedClientState | null;
  group_state: ExportedGroupState | null;
  payload: SnapshotPayload;
}

/** What the channel layer needs from the rest of the client; tests pass their own. */
export interface ChannelMlsDependencies {
  backend(): Promise<SupabaseClient> | SupabaseClient;
  engine(): MlsEngineClient;
  /** This device's MLS client for the user (device registration); `devicePk` keys the device's rows. */
  ensureLocalMlsClient(userId: string): Promise<{ devicePk: number | null }>;
  packetStore(): LocalPacketStore;
  groupStore(userId: string): LocalGroupStore;
  log(text: string, details?: unknown): void;
  sleep(ms: number): Promise<void>;
}

const defaultDependencies: ChannelMlsDependencies = {
  backend: loadBackend,
  engine: getMlsEngineClient,
  ensureLocalMlsClient,
  packetStore: (() => {
    let store: LocalPacketStore | null = null;
    return () => (store ??= new LocalPacketStore());
  })(),
  groupStore: (userId) => new LocalGroupStore(userId),
  log: (text, details) => console.warn(`[MLS] ${text}`, details ?? ''),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

function errorText(error: unknown): string {
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}

/** Backend errors keep their message and code when raised. */
function backendFailure(error: { message?: string; code?: string }): Error {
  return Object.assign(new Error(error.message || 'Backend request failed'), { code: error.code ?? '' });
}

function toNumberOrNull(value: unknown): number | null {
  if (value == null || value === '') return null;
  const n = Number(value);
  return Number.isFinite(n) ? n : null;
}

function packetOf(row: Row | null | undefined): Row | null {
  return parseJsonColumn<Row>(row?.msg_packet);
}

export function isChannelSidechainEventRow(row: Row | null | undefined): boolean {
  return packetOf(row)?.unencrypted?.packet_type === 'sidechain_event';
}

export function isMlsChannelMessageRow(row: Row | null | undefined): boolean {
  if (!row || row.mls_group_id == null) return false;
  const mlsMessage = parseJsonColumn<Row>(row.mls_message);
  if (mlsMessage && typeof mlsMessage.message === 'string' && mlsMessage.message) return true;
  return typeof packetOf(row)?.encrypted?.mls_message === 'string';
}

function claimsOtherSender(row: Row, encrypted: Row): boolean {
  if (typeof row.sender_id !== 'string' || !row.sender_id) return false;
  return [encrypted.from_user_id, encrypted.from].some((claim) => typeof claim === 'string' && claim !== '' && claim !== row.sender_id);
}

export function createChannelMls(overrides: Partial<ChannelMlsDependencies> = {}) {
  const deps: ChannelMlsDependencies = { ...defaultDependencies, ...overrides };

  // Runtime state of this run.
  const joinedPairs = new Set<string>();
  const pairVersions = new Map<string, number>();
  const runtimeClientIds = new Map<string, string>();
  const groupStores = new Map<string, LocalGroupStore>();
  const epochKeys = new Map<number, string>();
  const epochKeyFetches = new Map<number, Promise<string | null>>();
  const snapshotReads = new Map<string, Promise<Snapshot | null>>();
  const preparations = new Map<string, Promise<ChannelSessionHandle | null>>();
  const mlsQueues = new Map<string, Promise<unknown>>();

  const pairKey = (clientId: string, groupId: string) => `${clientId}\u0000${groupId}`;
  const userChannelKey = (userId: string, channelId: Id) => `${userId}\u0000${channelId}`;
  const backend = async () => deps.backend();

  function groupStoreFor(userId: string): LocalGroupStore {
    let store = groupStores.get(userId);
    if (!store) {
      store = deps.groupStore(userId);
      groupStores.set(userId, store);
    }
    return store;
  }

  async function saveGroupStateLocally(userId: string, state: ExportedGroupState | null) {
    if (!state) return;
    try {
      await groupStoreFor(userId).saveGroupState(state);
    } catch (error) {
      deps.log('Failed to save managed MLS channel group state locally', errorText(error));
    }
  }

  async function findOrCreateGroupRow(channelId: Id, serverId: Id, creatorDevicePk: number | null): Promise<GroupRow> {
    const client = await backend();
    const select = () =>
      client
        .from('mls_groups')
        .select('*')
        .eq('conversation_kind', 'channel')
        .eq('channel_id', Number(channelId))
        .limit(1)
        .maybeSingle();
    const first = await select();
    if (first.error) throw backendFailure(first.error);
    if (first.data) return first.data as GroupRow;
    const inserted = await client
      .from('mls_groups')
      .upsert(
        {
          group_identifier: crypto.randomUUID(),
          conversation_kind: 'channel',
          server_id: Number(serverId),
          channel_id: Number(channelId),
          creator_device_id: creatorDevicePk,
          cipher_suite: MLS_CIPHERSUITE,
          current_epoch: 0,
          is_active: true,
        },
        { onConflict: 'channel_id', ignoreDuplicates: true },
      )
      .select('*');
    if (inserted.error) throw backendFailure(inserted.error);
    if (Array.isArray(inserted.data) && inserted.data[0]) return inserted.data[0] as GroupRow;
    const again = await select();
    if (again.error) throw backendFailure(again.error);
    if (again.data) return again.data as GroupRow;
    throw new Error(GROUP_METADATA_FAILED);
  }

  async function readSnapshot(channelId: Id): Promise<Snapshot | null> {
    const client = await backend();
    const { data, error } = await client
      .from('mls_channel_state_snapshots')
      .select('*')
      .eq('channel_id', Number(channelId))
      .limit(1)
      .maybeSingle();
    if (error) throw backendFailure(error);
    if (!data) return null;
    const row = data as Row;
    const payload = parseJsonColumn<SnapshotPayload>(row.snapshot_payload) ?? {};
    return {
      mls_group_id: Number(row.mls_group_id),
      channel_id: Number(row.channel_id),
      server_id: toNumberOrNull(row.server_id),
      group_identifier: String(row.group_identifier),
      current_epoch: toNumberOrNull(row.current_epoch),
      state_version: Number(row.state_version) || 0,
      client_state: parseJsonColumn<ExportedClientState>(row.client_state) ?? parseJsonColumn(payload.client_state),
      group_state: parseJsonColumn<ExportedGroupState>(row.group_state) ?? parseJsonColumn(payload.group_state),
      payload,
    };
  }

  /** One run per key at a time: callers that ask while it is in flight share it. */
  function shareInFlight<K, T>(runs: Map<K, Promise<T>>, key: K, start: () => Promise<T>): Promise<T> {
    let pending = runs.get(key);
    if (!pending) {
      const run = start();
      runs.set(key, run);
      const done = () => {
        if (runs.get(key) === run) runs.delete(key);
      };
      run.then(done, done);
      pending = run;
    }
    return pending;
  }

  /** A snapshot read for opening rows, shared by the rows that ask while it is in flight. */
  function readSnapshotShared(channelId: Id): Promise<Snapshot | null> {
    return shareInFlight(snapshotReads, String(channelId), () => readSnapshot(channelId));
  }

  /** Runs the user's MLS processing of a channel one message at a time, in call order. */
  function serialMls<T>(userId: string, channelId: Id, work: () => Promise<T>): Promise<T> {
    const id = userChannelKey(userId, channelId);
    const result = (mlsQueues.get(id) ?? Promise.resolve()).then(work);
    const tail = result.catch(() => undefined);
    mlsQueues.set(id, tail);
    tail.then(() => {
      if (mlsQueues.get(id) === tail) mlsQueues.delete(id);
    });
    return result;
  }

  /**
   * Writes the channel's snapshot as a compare-and-set: the key and its epoch id are the ones the session took
   * from snapshot version `expectedVersion` (null: the channel has no snapshot yet), and the write lands only
   * while that version is still the stored one. A lost race raises `SnapshotConflict`.
   */
  async function writeSnapshot(input: {
    userId: string;
    serverId: Id;
    channelId: Id;
    group: GroupRow;
    runtimeClientId: string;
    writerDevicePk: number | null;
    channelKey: string;
    epochId: number | null;
    expectedVersion: number | null;
  }): Promise<number> {
    const engine = deps.engine();
    const clientState = await engine.exportClientState({ clientId: input.runtimeClientId });
    const groupState = await engine.exportGroupState({ clientId: input.runtimeClientId, groupId: input.group.group_identifier });
    const stateVersion = (input.expectedVersion ?? 0) + 1;
    const values = {
      mls_group_id: input.group.id,
      channel_id: Number(input.channelId),
      server_id: Number(input.serverId),
      group_identifier: input.group.group_identifier,
      current_epoch: input.group.current_epoch ?? 0,
      state_version: stateVersion,
      client_state: clientState,
      group_state: groupState,
      snapshot_payload: {
        client_state: clientState,
        group_state: groupState,
        channel_key_base64: input.channelKey,
        current_key_epoch_id: input.epochId,
      },
      updated_by_user_id: input.userId,
      updated_by_device_id: input.writerDevicePk,
    };
    const client = await backend();
    const table = client.from('mls_channel_state_snapshots');
    const { data, error } =
      input.expectedVersion == null
        ? await table.insert(values).select('state_version')
        : await table
            .update(values)
            .eq('channel_id', Number(input.channelId))
            .eq('state_version', input.expectedVersion)
            .select('state_version');
    if (error) {
      if (error.code === '23505') throw new SnapshotConflict();
      throw backendFailure(error);
    }
    if (!Array.isArray(data) || data.length === 0) throw new SnapshotConflict();
    await saveGroupStateLocally(input.userId, groupState);
    const dataEpoch = toNumberOrNull(groupState.groupData?.epoch);
    const { error: epochError } = await client
      .from('mls_groups')
      .update({ current_epoch: dataEpoch ?? input.group.current_epoch ?? 0, updated_at: new Date().toISOString() })
      .eq('id', input.group.id);
    if (epochError) deps.log('Failed to update managed MLS channel group epoch', epochError.message);
    pairVersions.set(pairKey(input.runtimeClientId, input.group.group_identifier), stateVersion);
    return stateVersion;
  }

  function newRuntimeClientId(userId: string, channelId: Id): string {
    return `channel-snapshot:${userId}:${channelId}:${crypto.randomUUID()}`;
  }

  /** Records a new channel key as a key epoch; a key that cannot be recorded is never used. */
  async function recordChannelKey(channelId: Id, serverId: Id, channelKey: string): Promise<number> {
    let failure = 'no epoch id';
    for (let attempt = 0; attempt < KEY_EPOCH_ATTEMPTS; attempt++) {
      try {
        const client = await backend();
        const { data, error } = await client.rpc('init_channel_key_epoch', {
          p_channel_id: Number(channelId),
          p_server_id: Number(serverId),
          p_key_base64: channelKey,
        });
        const id = toNumberOrNull(data);
        if (!error && id != null && id > 0) {
          epochKeys.set(id, channelKey);
          return id;
        }
        failure = error?.message ?? failure;
      } catch (error) {
        failure = errorText(error);
      }
      deps.log('Failed to create channel key epoch', failure);
    }
    throw new Error(KEY_EPOCH_FAILED);
  }

  /** A new engine client, group, recorded channel key and snapshot; `expectedVersion` as for `writeSnapshot`. */
  async function createSession(
    userId: string,
    serverId: Id,
    channelId: Id,
    group: GroupRow,
    devicePk: number | null,
    expectedVersion: number | null,
  ): Promise<SessionState> {
    const runtimeClientId = newRuntimeClientId(userId, channelId);
    const channelKey = generateSymmetricKey();
    const engine = deps.engine();
    await engine.createIdentity(channelUserId(channelId), CHANNEL_DEVICE_ID, runtimeClientId, channelIdentity(channelId));
    await engine.createGroup({ clientId: runtimeClientId, groupId: group.group_identifier, memberKeyPackages: [] });
    const epochId = await recordChannelKey(channelId, serverId, channelKey);
    const stateVersion = await writeSnapshot({
      userId,
      serverId,
      channelId,
      group,
      runtimeClientId,
      writerDevicePk: devicePk,
      channelKey,
      epochId,
      expectedVersion,
    });
    joinedPairs.add(pairKey(runtimeClientId, group.group_identifier));
    runtimeClientIds.set(userChannelKey(userId, channelId), runtimeClientId);
    return {
      dbGroupId: group.id,
      groupId: group.group_identifier,
      runtimeClientId,
      senderDevicePk: devicePk,
      channelKeyBase64: channelKey,
      currentEpochId: epochId,
      stateVersion,
    };
  }

  async function takeOver(
    userId: string,
    serverId: Id,
    channelId: Id,
    group: GroupRow,
    devicePk: number | null,
    expectedVersion: number | null,
  ) {
    deps.log('Taking over managed MLS channel state with a fresh snapshot', { channelId, serverId, userId });
    return createSession(userId, serverId, channelId, group, devicePk, expectedVersion);
  }

  async function importSnapshot(userId: string, channelId: Id, snapshot: Snapshot): Promise<string> {
    const existing = runtimeClientIds.get(userChannelKey(userId, channelId));
    if (existing) {
      const pair = pairKey(existing, snapshot.group_identifier);
      if (joinedPairs.has(pair) && pairVersions.get(pair) === snapshot.state_version) return existing;
    }
    if (!snapshot.client_state || !snapshot.group_state) throw new Error('Managed MLS channel snapshot is incomplete.');
    const runtimeClientId = newRuntimeClientId(userId, channelId);
    const engine = deps.engine();
    await engine.importClientState({ clientId: runtimeClientId, state: snapshot.client_state });
    await engine.importGroupState({ clientId: runtimeClientId, state: snapshot.group_state });
    await saveGroupStateLocally(userId, snapshot.group_state);
    const pair = pairKey(runtimeClientId, snapshot.group_identifier);
    joinedPairs.add(pair);
    pairVersions.set(pair, snapshot.state_version);
    runtimeClientIds.set(userChannelKey(userId, channelId), runtimeClientId);
    return runtimeClientId;
  }

  async function resolveSession(
    userId: string,
    serverId: Id,
    channelId: Id,
    options: { createIfMissing: boolean; forceTakeover?: boolean },
  ): Promise<SessionState> {
    requireChannelCrypto();
    const device = await deps.ensureLocalMlsClient(userId);
    const devicePk = toNumberOrNull(device?.devicePk ?? null);
    const group = await findOrCreateGroupRow(channelId, serverId, devicePk);
    const snapshot = await readSnapshot(channelId);
    const version = snapshot ? snapshot.state_version : null;
    if (options.forceTakeover) return takeOver(userId, serverId, channelId, group, devicePk, version);
    if (!snapshot) {
      if (!options.createIfMissing) throw new Error(SESSION_NOT_CREATED);
      return createSession(userId, serverId, channelId, group, devicePk, null);
    }
    const channelKey = snapshot.payload.channel_key_base64 || null;
    const epochId = toNumberOrNull(snapshot.payload.current_key_epoch_id ?? null);
    // A session that will seal needs a key recorded as a key epoch; a snapshot without one gets a fresh key.
    if (options.createIfMissing && (!channelKey || epochId == null)) {
      deps.log('Managed MLS channel snapshot has no recorded channel key, taking over', { channelId });
      return takeOver(userId, serverId, channelId, group, devicePk, version);
    }
    let runtimeClientId: string;
    try {
      runtimeClientId = await importSnapshot(userId, channelId, snapshot);
    } catch (error) {
      deps.log('Failed to import managed MLS channel snapshot, taking over with a fresh snapshot', errorText(error));
      return takeOver(userId, serverId, channelId, group, devicePk, version);
    }
    return {
      dbGroupId: snapshot.mls_group_id,
      groupId: snapshot.group_identifier,
      runtimeClientId,
      senderDevicePk: devicePk,
      channelKeyBase64: channelKey || generateSymmetricKey(),
      currentEpochId: epochId,
      stateVersion: snapshot.state_version,
    };
  }

  /**
   * Runs a sealing operation until its snapshot write lands: a write that lost the race to another writer (a
   * join's key rotation, a takeover, another send) starts again from the newer snapshot.
   */
  async function withSnapshotRetries<T>(channelId: Id, attempt: () => Promise<T>): Promise<T> {
    for (let tries = 1; ; tries++) {
      try {
        return await attempt();
      } catch (error) {
        if (!(error instanceof SnapshotConflict) || tries >= SNAPSHOT_ATTEMPTS) throw error;
        deps.log('Managed MLS channel snapshot changed while writing, retrying', { channelId });
      }
    }
  }

  async function epochKey(epochId: number, bypassCache = false): Promise<string | null> {
    if (!bypassCache) {
      const cached = epochKeys.get(epochId);
      if (cached) return cached;
    }
    const fetchKey = async () => {
      const client = await backend();
      const { data, error } = await client.from('channel_key_epochs').select('key_base64').eq('id', epochId).limit(1).maybeSingle();
      if (error || !data || typeof (data as Row).key_base64 !== 'string') return null;
      const key = (data as Row).key_base64 as string;
      epochKeys.set(epochId, key);
      return key;
    };
    // Rows of one epoch opened together share one fetch of its key.
    return bypassCache ? fetchKey() : shareInFlight(epochKeyFetches, epochId, fetchKey);
  }

  async function listEpochKeys(channelId: Id): Promise<Array<{ id: number; key: string }>> {
    const client = await backend();
    const { data, error } = await client
      .from('channel_key_epochs')
      .select('id, key_base64')
      .eq('channel_id', Number(channelId))
      .order('id', { ascending: false });
    if (error) {
      deps.log('Failed to load accessible channel key epochs', error.message);
      return [];
    }
    const keys: Array<{ id: number; key: string }> = [];
    for (const row of (data ?? []) as Row[]) {
      const id = Number(row.id);
      if (!(id > 0) || typeof row.key_base64 !== 'string' || !row.key_base64) continue;
      epochKeys.set(id, row.key_base64);
      keys.push({ id, key: row.key_base64 });
    }
    return keys;
  }

  async function cacheResolvedPacket(ownerUserId: string, channelId: Id, rowId: Id, packet: RootPacket) {
    try {
      await deps.packetStore().saveReceivedPacket({
        ownerUserId,
        sourceTable: 'messages',
        conversationId: buildChannelConversationId(String(channelId)),
        remoteMessageId: String(rowId),
        packet,
      });
    } catch (error) {
      deps.log('Failed to save resolved MLS channel packet', errorText(error));
    }
  }

  /** The root row's packet with its plain members filled in, as kept in the local cache. */
  function resolvedPacketFor(row: Row, text: string, sidechainKey: string | null, replyMeta: Record<string, unknown> | null) {
    const stored = (packetOf(row)?.encrypted ?? {}) as Partial<RootPacketEncrypted>;
    return buildRootPacket({
      ...stored,
      from_user_id: String(row.sender_id ?? ''),
      msg_content: text,
      sidechain_key: sidechainKey,
      reply_meta: replyMeta,
    });
  }

  /** A root message's sidechain key: plain in local packets, else opened with a channel key. */
  async function getRootSidechainKey(row: Row, channelKey?: string | null): Promise<string | null> {
    const encrypted = packetOf(row)?.encrypted as Partial<RootPacketEncrypted> | undefined;
    if (!encrypted) return null;
    if (typeof encrypted.sidechain_key === 'string' && encrypted.sidechain_key) return encrypted.sidechain_key;
    const ciphertext = encrypted.sidechain_key_ciphertext;
    const iv = encrypted.sidechain_key_iv;
    if (typeof ciphertext !== 'string' || typeof iv !== 'string') return null;
    const candidates: Array<() => Promise<string | null | undefined>> = [
      async () => channelKey,
      async () => {
        const epochId = toNumberOrNull(row.key_epoch_id);
        return epochId != null && epochId > 0 ? epochKey(epochId) : null;
      },
      async () => (row.channel_id != null ? (await readSnapshot(row.channel_id))?.payload.channel_key_base64 : null),
    ];
    const tried = new Set<string>();
    for (const candidate of candidates) {
      const key = await candidate();
      if (!key || tried.has(key)) continue;
      tried.add(key);
      try {
        return await decryptWithChannelKey(key, ciphertext, iv);
      } catch {
        // Another key may open it.
      }
    }
    return null;
  }

  async function selectRoot(channelId: Id, messageId: Id): Promise<Row | null> {
    const client = await backend();
    const { data, error } = await client
      .from('messages')
      .select('*')
      .eq('id', Number(messageId))
      .eq('channel_id', Number(channelId))
      .limit(1)
      .maybeSingle();
    if (error) throw backendFailure(error);
    return (data as Row | null) ?? null;
  }

  async function insertSidechainEvent(input: {
    senderUserId: string;
    channelId: Id;
    root: Row;
    sidechainKey: string;
    eventType: SidechainEventType;
    extra: Record<string, unknown>;
  }): Promise<{ row: Row; payload: Record<string, unknown>; eventId: string }> {
    requireChannelCrypto();
    const device = await deps.ensureLocalMlsClient(input.senderUserId);
    const eventId = crypto.randomUUID();
    const rootMessageId = String(input.root.id);
    const payload = {
      type: input.eventType,
      root_message_id: rootMessageId,
      actor_user_id: input.senderUserId,
      created_at: new Date().toISOString(),
      ...input.extra,
    };
    const sealed = await encryptSidechainPayload(input.sidechainKey, rootMessageId, eventId, input.eventType, payload);
    const client = await backend();
    const { data, error } = await client
      .from('messages')
      .insert({
        channel_id: Number(input.channelId),
        sender_id: input.senderUserId,
        sender_device_id: toNumberOrNull(device?.devicePk ?? null),
        ciphertext: CHANNEL_CIPHERTEXT_PLACEHOLDER,
        msg_packet: buildSidechainEventPacket(input.channelId, eventId, input.eventType, rootMessageId, sealed),
        mls_group_id: toNumberOrNull(input.root.mls_group_id),
        mls_epoch: toNumberOrNull(input.root.mls_epoch),
        mls_message_type: 'sidechain_event',
        mls_wire_format: null,
        mls_content_type: 'sidechain_event',
        mls_authenticated_data: { root_message_id: rootMessageId, event_id: eventId, event_type: input.eventType },
        mls_message: null,
      })
      .select('*')
      .single();
    if (error) throw backendFailure(error);
    return { row: data as Row, payload, eventId };
  }

  async function createApplicationMessageWithTakeover(
    session: SessionState,
    plaintext: string,
    retry: () => Promise<SessionState>,
    logTakeover: boolean,
  ) {
    const engine = deps.engine();
    try {
      const sent = await engine.createApplicationMessage({ clientId: session.runtimeClientId, groupId: session.groupId, plaintext });
      return { session, sent };
    } catch (error) {
      if (logTakeover) {
        deps.log('Failed to create managed MLS channel message from inherited snapshot, taking over session', errorText(error));
      }
      const fresh = await retry();
      const sent = await engine.createApplicationMessage({ clientId: fresh.runtimeClientId, groupId: fresh.groupId, plaintext });
      return { session: fresh, sent };
    }
  }

  /** The snapshot after sealing with `session`: its key under its epoch, landing only on the version it read. */
  function writeSessionSnapshot(userId: string, serverId: Id, channelId: Id, session: SessionState, epoch: number) {
    return writeSnapshot({
      userId,
      serverId,
      channelId,
      group: { id: session.dbGroupId, group_identifier: session.groupId, current_epoch: epoch },
      runtimeClientId: session.runtimeClientId,
      writerDevicePk: session.senderDevicePk,
      channelKey: session.channelKeyBase64,
      epochId: session.currentEpochId,
      expectedVersion: session.stateVersion,
    });
  }

  /** Concurrent preparations of one channel (list loads, selection) share one session resolution. */
  function prepareChannelForMls(input: { userId: string; serverId: Id; channelId: Id }): Promise<ChannelSessionHandle | null> {
    return shareInFlight(preparations, userChannelKey(input.userId, input.channelId), async () => {
      try {
        return await resolveSession(input.userId, input.serverId, input.channelId, { createIfMissing: false });
      } catch (error) {
        if (errorText(error) === SESSION_NOT_CREATED) return null;
        throw error;
      }
    });
  }

  async function prepareChannelVoiceMlsContext(input: { userId: string; serverId: Id; channelId: Id }) {
    const session = await withSnapshotRetries(input.channelId, () =>
      resolveSession(input.userId, input.serverId, input.channelId, { createIfMissing: true }),
    );
    return { clientId: session.runtimeClientId, groupId: session.groupId };
  }

  async function sendChannelMessageWithMls(input: {
    senderUserId: string;
    serverId: Id;
    channelId: Id;
    plaintext: string;
    replyMeta?: Record<string, unknown> | null;
  }): Promise<{ row: Row; plaintext: string }> {
    const { senderUserId, serverId, channelId, plaintext } = input;
    const replyMeta = input.replyMeta ?? null;
    const sidechainKey = generateSymmetricKey();
    const { session, packet } = await withSnapshotRetries(channelId, async () => {
      const first = await resolveSession(senderUserId, serverId, channelId, { createIfMissing: true });
      const { session, sent } = await createApplicationMessageWithTakeover(
        first,
        buildRootMlsPlaintext(plaintext, replyMeta, sidechainKey),
        () => resolveSession(senderUserId, serverId, channelId, { createIfMissing: true, forceTakeover: true }),
        true,
      );
      const content = await encryptWithChannelKey(session.channelKeyBase64, plaintext);
      const sealedKey = await encryptWithChannelKey(session.channelKeyBase64, sidechainKey);
      const sealedReply = replyMeta ? await encryptWithChannelKey(session.channelKeyBase64, JSON.stringify(replyMeta)) : null;
      const packet = buildRootPacket({
        from_user_id: senderUserId,
        from_device_id: session.senderDevicePk,
        msg_content_ciphertext: content.ciphertext,
        msg_content_iv: content.iv,
        sidechain_key_ciphertext: sealedKey.ciphertext,
        sidechain_key_iv: sealedKey.iv,
        reply_meta_ciphertext: sealedReply?.ciphertext ?? null,
        reply_meta_iv: sealedReply?.iv ?? null,
        mls_message: sent.message,
        mls_group_id: session.dbGroupId,
        mls_epoch: sent.epoch,
      });
      await writeSessionSnapshot(senderUserId, serverId, channelId, session, sent.epoch);
      return { session, packet };
    });
    const client = await backend();
    const { data, error } = await client
      .from('messages')
      .insert({
        channel_id: Number(channelId),
        sender_id: senderUserId,
        sender_device_id: session.senderDevicePk,
        ciphertext: CHANNEL_CIPHERTEXT_PLACEHOLDER,
        msg_packet: packet,
        mls_group_id: session.dbGroupId,
        mls_epoch: packet.encrypted.mls_epoch,
        mls_message_type: 'application',
        mls_wire_format: 'private_message',
        mls_content_type: 'application',
        mls_authenticated_data: null,
        mls_message: { message: packet.encrypted.mls_message },
        key_epoch_id: session.currentEpochId,
      })
      .select('*')
      .single();
    if (error) throw backendFailure(error);
    const row = data as Row;
    await cacheResolvedPacket(senderUserId, channelId, row.id, resolvedPacketFor(row, plaintext, sidechainKey, replyMeta));
    return {
      row: {
        ...row,
        plaintext_resolved: plaintext,
        reply_resolved: replyMeta,
        resolved_sender_user_id: senderUserId,
        resolved_sender_device_id: session.senderDevicePk,
      },
      plaintext,
    };
  }

  async function updateChannelMessageWithMls(input: {
    senderUserId: string;
    serverId: Id;
    channelId: Id;
    messageId: Id;
    plaintext: string;
  }): Promise<{ row: Row; plaintext: string }> {
    const { senderUserId, serverId, channelId, messageId, plaintext } = input;
    const root = await selectRoot(channelId, messageId);
    const sidechainKey = root ? await getRootSidechainKey(root) : null;
    if (root && sidechainKey) {
      const { row, eventId } = await insertSidechainEvent({
        senderUserId,
        channelId,
        root,
        sidechainKey,
        eventType: 'edit',
        extra: { body: { text: plaintext } },
      });
      return {
        row: {
          ...root,
          plaintext_resolved: plaintext,
          edited_at: row.created_at,
          sidechain_edited_at: row.created_at,
          sidechain_events: [
            { row_id: row.id, event_id: eventId, type: 'edit', actor_user_id: senderUserId, created_at: row.created_at, body: { text: plaintext } },
          ],
        },
        plaintext,
      };
    }

    // No sidechain: re-seal the message in place.
    const { session, packet } = await withSnapshotRetries(channelId, async () => {
      const first = await resolveSession(senderUserId, serverId, channelId, { createIfMissing: true });
      const { session, sent } = await createApplicationMessageWithTakeover(
        first,
        plaintext,
        () => resolveSession(senderUserId, serverId, channelId, { createIfMissing: true, forceTakeover: true }),
        false,
      );
      const content = await encryptWithChannelKey(session.channelKeyBase64, plaintext);
      const packet = buildRootPacket({
        from_user_id: senderUserId,
        from_device_id: session.senderDevicePk,
        msg_content_ciphertext: content.ciphertext,
        msg_content_iv: content.iv,
        mls_message: sent.message,
        mls_group_id: session.dbGroupId,
        mls_epoch: sent.epoch,
      });
      await writeSessionSnapshot(senderUserId, serverId, channelId, session, sent.epoch);
      return { session, packet };
    });
    const client = await backend();
    const { data, error } = await client
      .from('messages')
      .update({
        sender_device_id: session.senderDevicePk,
        ciphertext: CHANNEL_CIPHERTEXT_PLACEHOLDER,
        msg_packet: packet,
        mls_group_id: session.dbGroupId,
        mls_epoch: packet.encrypted.mls_epoch,
        mls_message_type: 'application',
        mls_wire_format: 'private_message',
        mls_content_type: 'application',
        mls_authenticated_data: null,
        mls_message: { message: packet.encrypted.mls_message },
      })
      .eq('id', Number(messageId))
      .eq('sender_id', senderUserId)
      .select('*')
      .single();
    if (error) throw backendFailure(error);
    const row = data as Row;
    await cacheResolvedPacket(senderUserId, channelId, row.id, resolvedPacketFor(row, plaintext, null, null));
    return {
      row: { ...row, plaintext_resolved: plaintext, resolved_sender_user_id: senderUserId, resolved_sender_device_id: session.senderDevicePk },
      plaintext,
    };
  }

  async function sendSidechain(
    input: { senderUserId: string; channelId: Id; messageId: Id },
    eventType: 'react' | 'thread_comment',
    extra: Record<string, unknown>,
  ): Promise<{ row: Row }> {
    const root = await selectRoot(input.channelId, input.messageId);
    if (!root) throw new Error(eventType === 'react' ? ROOT_NOT_FOUND_REACTION : ROOT_NOT_FOUND_THREAD);
    const sidechainKey = await getRootSidechainKey(root);
    if (!sidechainKey) throw new Error(NO_SIDECHAIN_KEY);
    const { row, payload, eventId } = await insertSidechainEvent({
      senderUserId: input.senderUserId,
      channelId: input.channelId,
      root,
      sidechainKey,
      eventType,
      extra,
    });
    return { row: { ...row, sidechain_event_resolved: { ...payload, row_id: row.id, event_id: eventId } } };
  }

  function sendChannelReactionWithMls(input: {
    senderUserId: string;
    channelId: Id;
    messageId: Id;
    op: 'add' | 'remove';
    emote: { id: string; name: string };
  }) {
    return sendSidechain(input, 'react', { op: input.op, emote: { id: input.emote.id, name: input.emote.name } });
  }

  function sendChannelThreadCommentWithMls(input: { senderUserId: string; channelId: Id; messageId: Id; text: string }) {
    return sendSidechain(input, 'thread_comment', { body: { text: input.text } });
  }

  async function openRoot(
    key: string,
    sealed: { ciphertext: string; iv: string; replyCiphertext: string | null; replyIv: string | null },
    row: Row,
  ) {
    const text = await decryptWithChannelKey(key, sealed.ciphertext, sealed.iv);
    const sidechainKey = await getRootSidechainKey(row, key);
    let replyMeta: Record<string, unknown> | null = null;
    if (sealed.replyCiphertext && sealed.replyIv) {
      const parsed = JSON.parse(await decryptWithChannelKey(key, sealed.replyCiphertext, sealed.replyIv));
      replyMeta = parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : null;
    }
    return { text, sidechainKey, replyMeta };
  }

  /**
   * Opens a root row: from the local packet cache (`cached`, when the caller has just read it, else read here),
   * then with the row's epoch key or the snapshot's channel key, then with every accessible epoch key, and last
   * through the channel's MLS session.
   */
  async function resolveChannelMessageData(input: {
    ownerUserId: string;
    row: Row;
    cached?: { packet: unknown } | null;
    /** Given: the opened packet's local write is added here instead of awaited (a page shows before its writes land). */
    pendingWrites?: Array<Promise<void>>;
  }): Promise<ResolvedChannelMessage> {
    const { ownerUserId, row } = input;
    const senderDevice = toNumberOrNull(row.sender_device_id);
    const fallback: ResolvedChannelMessage = {
      plaintext: null,
      senderUserId: row.sender_id ?? null,
      senderDeviceId: senderDevice ? senderDevice : null,
      sidechainKeyBase64: null,
      replyMeta: null,
    };
    const channelId = row.channel_id;
    const encrypted = (packetOf(row)?.encrypted ?? {}) as Partial<RootPacketEncrypted>;
    // The author is the row's writer; a packet claiming someone else is not opened.
    if (claimsOtherSender(row, encrypted)) {
      deps.log('Channel packet names a sender other than its writer', { id: row.id });
      return fallback;
    }

    // A packet this user already opened is in the local cache, as long as the row still carries it (an
    // in-place edit replaces the row's ciphertext).
    try {
      const cached =
        input.cached !== undefined
          ? input.cached
          : await deps.packetStore().getPacketByRemoteId(ownerUserId, 'messages', String(row.id));
      const plain = (cached?.packet as RootPacket | undefined)?.encrypted;
      if (plain && typeof plain.msg_content === 'string' && plain.msg_content_ciphertext === (encrypted.msg_content_ciphertext ?? null)) {
        return {
          ...fallback,
          plaintext: plain.msg_content,
          sidechainKeyBase64: typeof plain.sidechain_key === 'string' ? plain.sidechain_key : null,
          replyMeta: plain.reply_meta && typeof plain.reply_meta === 'object' ? plain.reply_meta : null,
        };
      }
    } catch (error) {
      deps.log('Failed to load cached MLS channel packet', errorText(error));
    }

    // The snapshot is read only when a step needs it: rows carrying their epoch open with the epoch key alone.
    let snapshot: Snapshot | null | undefined;
    const currentSnapshot = async () => (snapshot === undefined ? (snapshot = await readSnapshotShared(channelId)) : snapshot);
    const ciphertext = typeof encrypted.msg_content_ciphertext === 'string' ? encrypted.msg_content_ciphertext : null;
    const iv = typeof encrypted.msg_content_iv === 'string' ? encrypted.msg_content_iv : null;
    const sealed = ciphertext && iv
      ? {
          ciphertext,
          iv,
          replyCiphertext: typeof encrypted.reply_meta_ciphertext === 'string' ? encrypted.reply_meta_ciphertext : null,
          replyIv: typeof encrypted.reply_meta_iv === 'string' ? encrypted.reply_meta_iv : null,
        }
      : null;

    const answer = async (opened: { text: string; sidechainKey: string | null; replyMeta: Record<string, unknown> | null }) => {
      await keepResolvedPacket(input.pendingWrites, ownerUserId, channelId, row, opened.text, opened.sidechainKey, opened.replyMeta);
      return { ...fallback, plaintext: opened.text, sidechainKeyBase64: opened.sidechainKey, replyMeta: opened.replyMeta };
    };

    const epochId = toNumberOrNull(row.key_epoch_id);
    const primaryKey = async (bypassCache: boolean) =>
      (epochId != null && epochId > 0 ? await epochKey(epochId, bypassCache) : null) ||
      (await currentSnapshot())?.payload.channel_key_base64 ||
      null;

    const tried = new Set<string>();
    let key = await primaryKey(false);
    if (key && sealed) {
      tried.add(key);
      try {
        return await answer(await openRoot(key, sealed, row));
      } catch (error) {
        deps.log('Primary channel packet decrypt failed', errorText(error));
        await deps.sleep(RETRY_DELAY_MS);
        snapshot = await readSnapshot(channelId);
        key = await primaryKey(true);
        if (key) {
          tried.add(key);
          try {
            return await answer(await openRoot(key, sealed, row));
          } catch (retryError) {
            deps.log('Retried channel packet decrypt failed', errorText(retryError));
          }
        }
      }
    }

    if (sealed) {
      for (const candidate of await listEpochKeys(channelId)) {
        if (tried.has(candidate.key)) continue;
        tried.add(candidate.key);
        try {
          return await answer(await openRoot(candidate.key, sealed, row));
        } catch {
          // The next epoch may hold it.
        }
      }
    }

    if (!isMlsChannelMessageRow(row)) return fallback;
    return serialMls(ownerUserId, channelId, () => openThroughSession(ownerUserId, row, fallback, encrypted, senderDevice, input.pendingWrites));
  }

  /** Writes an opened root's packet to the local cache, or hands the write to `pendingWrites` when given. */
  async function keepResolvedPacket(
    pendingWrites: Array<Promise<void>> | undefined,
    ownerUserId: string,
    channelId: Id,
    row: Row,
    text: string,
    sidechainKey: string | null,
    replyMeta: Record<string, unknown> | null,
  ) {
    const write = cacheResolvedPacket(ownerUserId, channelId, row.id, resolvedPacketFor(row, text, sidechainKey, replyMeta));
    if (pendingWrites) pendingWrites.push(write);
    else await write;
  }

  async function openThroughSession(
    ownerUserId: string,
    row: Row,
    fallback: ResolvedChannelMessage,
    encrypted: Partial<RootPacketEncrypted>,
    senderDevice: number | null,
    pendingWrites: Array<Promise<void>> | undefined,
  ): Promise<ResolvedChannelMessage> {
    const channelId = row.channel_id;
    const snapshot = await readSnapshot(channelId);
    let runtimeClientId: string | null = null;
    if (snapshot) {
      const existing = runtimeClientIds.get(userChannelKey(ownerUserId, channelId));
      runtimeClientId =
        existing && joinedPairs.has(pairKey(existing, snapshot.group_identifier))
          ? existing
          : await importSnapshot(ownerUserId, channelId, snapshot);
    }
    if (!snapshot || !runtimeClientId) return fallback;
    try {
      const mlsMessage = parseJsonColumn<Row>(row.mls_message)?.message ?? encrypted.mls_message;
      const processed = await deps.engine().processIncomingMessage({
        clientId: runtimeClientId,
        groupId: snapshot.group_identifier,
        message: String(mlsMessage),
      });
      const channelKey = snapshot.payload.channel_key_base64;
      if (channelKey) {
        // The processed state is shared only while nobody changed the snapshot since it was read; a lost race
        // leaves the newer snapshot in place (this reader's result stands).
        try {
          await writeSnapshot({
            userId: ownerUserId,
            serverId: snapshot.server_id ?? 0,
            channelId,
            group: { id: snapshot.mls_group_id, group_identifier: snapshot.group_identifier, current_epoch: processed.epoch },
            runtimeClientId,
            writerDevicePk: senderDevice ? senderDevice : null,
            channelKey,
            epochId: toNumberOrNull(snapshot.payload.current_key_epoch_id ?? null),
            expectedVersion: snapshot.state_version,
          });
        } catch (error) {
          if (!(error instanceof SnapshotConflict)) throw error;
          deps.log('Managed MLS channel snapshot changed while processing, keeping the newer one', { channelId });
        }
      }
      // Every member shares the channel's one leaf, so the MLS layer names no device: the author is the row's writer.
      const senderUserId = row.sender_id ?? null;
      const parsed = parseRootMlsPlaintext(processed.plaintext ?? '');
      await keepResolvedPacket(pendingWrites, ownerUserId, channelId, row, parsed.text, parsed.sidechainKey, parsed.replyMeta);
      return {
        plaintext: parsed.text,
        senderUserId,
        senderDeviceId: fallback.senderDeviceId,
        sidechainKeyBase64: parsed.sidechainKey,
        replyMeta: parsed.replyMeta,
      };
    } catch (error) {
      deps.log('Failed to process managed MLS channel message', errorText(error));
      return fallback;
    }
  }

  async function resolveChannelSidechainEvent(input: { rootRow: Row; eventRow: Row }): Promise<ResolvedSidechainEvent | null> {
    const packet = packetOf(input.eventRow);
    const clear = packet?.unencrypted;
    const event = packet?.sidechain_event;
    if (!clear || !event) return null;
    const eventId = clear.event_id;
    const eventType = clear.event_type;
    const rootId = event.root_message_id;
    if (typeof eventId !== 'string' || typeof eventType !== 'string') return null;
    if (typeof rootId !== 'string' && typeof rootId !== 'number') return null;
    if (typeof event.ciphertext !== 'string' || typeof event.nonce !== 'string') return null;
    const key =
      (typeof input.rootRow.sidechain_key_resolved === 'string' && input.rootRow.sidechain_key_resolved) ||
      (await getRootSidechainKey(input.rootRow));
    if (!key) return null;
    let payload: Row;
    try {
      payload = (await decryptSidechainPayload(key, String(rootId), eventId, eventType, event.nonce, event.ciphertext)) as Row;
    } catch {
      return null;
    }
    if (!payload || typeof payload !== 'object') return null;
    if (payload.actor_user_id != null && payload.actor_user_id !== input.eventRow.sender_id) return null;
    return {
      ...payload,
      row_id: input.eventRow.id,
      event_id: eventId,
      type: eventType as SidechainEventType,
      root_message_id: String(rootId),
      actor_user_id: input.eventRow.sender_id,
      created_at: typeof payload.created_at === 'string' ? payload.created_at : null,
    };
  }

  function clearChannelMlsRuntimeState(userId: string) {
    const prefix = `${userId}\u0000`;
    for (const [key, clientId] of [...runtimeClientIds]) {
      if (!key.startsWith(prefix)) continue;
      runtimeClientIds.delete(key);
      for (const pair of [...joinedPairs]) if (pair.startsWith(`${clientId}\u0000`)) joinedPairs.delete(pair);
      for (const pair of [...pairVersions.keys()]) if (pair.startsWith(`${clientId}\u0000`)) pairVersions.delete(pair);
    }
    groupStores.delete(userId);
    for (const key of [...preparations.keys()]) if (key.startsWith(prefix)) preparations.delete(key);
    epochKeys.clear();
    epochKeyFetches.clear();
    snapshotReads.clear();
    clearImportedChannelKeys();
  }

  return {
    prepareChannelForMls,
    prepareChannelVoiceMlsContext,
    sendChannelMessageWithMls,
    updateChannelMessageWithMls,
    sendChannelReactionWithMls,
    sendChannelThreadCommentWithMls,
    resolveChannelMessageData,
    resolveChannelSidechainEvent,
    clearChannelMlsRuntimeState,
    isMlsChannelMessageRow,
    isChannelSidechainEventRow,
  };
}

export type ChannelMls = ReturnType<typeof createChannelMls>;

// The page's channel layer. Device registration plugs in its `ensureLocalMlsClient` here.
let pageDependencies: Partial<ChannelMlsDependencies> = {};
let page: ChannelMls | null = null;
const pageChannelMls = () => (page ??= createChannelMls(pageDependencies));

export function configureChannelMls(overrides: Partial<ChannelMlsDependencies>): void {
  pageDependencies = { ...pageDependencies, ...overrides };
  page = null;
}

export const prepareChannelForMls: ChannelMls['prepareChannelForMls'] = (input) => pageChannelMls().prepareChannelForMls(input);
export const prepareChannelVoiceMlsContext: ChannelMls['prepareChannelVoiceMlsContext'] = (input) =>
  pageChannelMls().prepareChannelVoiceMlsContext(input);
export const sendChannelMessageWithMls: ChannelMls['sendChannelMessageWithMls'] = (input) =>
  pageChannelMls().sendChannelMessageWithMls(input);
export const updateChannelMessageWithMls: ChannelMls['updateChannelMessageWithMls'] = (input) =>
  pageChannelMls().updateChannelMessageWithMls(input);
export const sendChannelReactionWithMls: ChannelMls['sendChannelReactionWithMls'] = (input) =>
  pageChannelMls().sendChannelReactionWithMls(input);
export const sendChannelThreadCommentWithMls: ChannelMls['sendChannelThreadCommentWithMls'] = (input) =>
  pageChannelMls().sendChannelThreadCommentWithMls(input);
export const resolveChannelMessageData: ChannelMls['resolveChannelMessageData'] = (input) =>
  pageChannelMls().resolveChannelMessageData(input);
export const resolveChannelSidechainEvent: ChannelMls['resolveChannelSidechainEvent'] = (input) =>
  pageChannelMls().resolveChannelSidechainEvent(input);
export function clearChannelMlsRuntimeState(userId: string): void {
  page?.clearChannelMlsRuntimeState(userId);
}

// Clearing the user's local MLS state (device registration) clears the channel sessions too.
onChannelMlsRuntimeStateCleared(clearChannelMlsRuntimeState);
