// Direct-message MLS groups: one group per pair of users whose members are devices. The Backend keeps the
// group rows, member devices, commits (with the Welcome of the devices they add) and the encrypted messages;
// each device keeps its own group state and a decrypted copy of every message it has seen. Devices that appear
// later are added to the current group; devices that were revoked or blacklisted are removed from it at the next
// send; only a device that can be neither entered nor added moves the pair on to a fresh group.

import type { SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import { CHANNEL_CIPHERTEXT_PLACEHOLDER, parseJsonColumn } from './channelCrypto';
import { buildDirectConversationId } from './conversationIds';
import { LocalGroupStore } from './localGroupStore';
import { LocalMessageStore, MLS_CIPHERTEXT_TYPE, type LocalMessageRow } from './localMessageStore';
import { ensurePublishedDmKeyPackage, onLocalMlsDeviceClientForgotten, saveClientState } from './localMlsDevice';
import { getMlsEngineClient, type MlsEngineClient } from './mlsEngineClient';
import type { AddMembersResult, ExportedGroupState, WelcomeRecord } from './mlsEngineTypes';

export const DM_CIPHERTEXT_PLACEHOLDER = CHANNEL_CIPHERTEXT_PLACEHOLDER;
export const NO_RECIPIENT_DEVICES = 'No active MLS devices found for the recipient.';
export const CANNOT_REJOIN = 'This MLS DM exists remotely, but the local bridge cannot rejoin it from the current stored data yet.';
export const NO_RECIPIENT_MEMBER = 'This MLS DM group has no active recipient device member.';
export const RECIPIENT_NOT_ACTIVE = 'This MLS DM group points at a recipient device that is no longer active.';
const COMMIT_FAILED = 'DM group commit could not be processed';
const FRESH_GROUP_MARKERS = [COMMIT_FAILED, 'NoMatchingKeyPackage', 'staging welcome failed', 'no active recipient device member', 'recipient device that is no longer active'];
/** SQLSTATE of a commit that is not for the group's next epoch. */
const STALE_COMMIT = '40001';
const MEMBERSHIP_ATTEMPTS = 3;
const RACE_ENTER_ATTEMPTS = 20;
const RACE_ENTER_DELAY_MS = 100;

type Row = Record<string, any>;

export interface DirectSessionHandle {
  dbGroupId: number;
  groupId: string;
  remoteDevicePk: number;
}

interface DeviceClient {
  clientId: string;
  devicePk: number;
  identity: string;
}

interface GroupRow {
  id: number;
  group_identifier: string;
  current_epoch: number | null;
  created_at?: string;
}

interface DeviceKeyPackage {
  userId: string;
  devicePk: number;
  keyPackage: string;
  credentialIdentity: string;
}

/** One acting device: its user, engine client and device key. */
interface Actor extends DeviceClient {
  userId: string;
}

export interface DirectMlsDependencies {
  backend(): Promise<SupabaseClient> | SupabaseClient;
  engine(): MlsEngineClient;
  /** Loads and registers the user's device client and makes sure it has a published key package. */
  ensurePublishedDmKeyPackage(userId: string): Promise<DeviceClient>;
  saveClientState(userId: string, clientId: string): Promise<unknown>;
  groupStore(userId: string): LocalGroupStore;
  messageStore(userId: string): LocalMessageStore;
  log(text: string, details?: unknown): void;
  sleep(ms: number): Promise<void>;
}

const defaultDependencies: DirectMlsDependencies = {
  backend: loadBackend,
  engine: getMlsEngineClient,
  ensurePublishedDmKeyPackage,
  saveClientState,
  groupStore: (userId) => new LocalGroupStore(userId),
  messageStore: (userId) => new LocalMessageStore(userId),
  log: (text, details) => (details === undefined ? console.info(text) : console.info(text, details)),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

function errorText(error: unknown): string {
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}

function backendFailure(error: { message?: string; code?: string }): Error {
  return Object.assign(new Error(error.message || 'Backend request failed'), { code: error.code ?? '' });
}

const isStaleCommit = (error: unknown) => (error as { code?: string } | null)?.code === STALE_COMMIT;

function sortedPair(a: string, b: string): [string, string] {
  return a < b ? [a, b] : [b, a];
}

export function isMlsDirectMessageRow(row: Row | null | undefined): boolean {
  if (!row || row.mls_group_id == null) return false;
  const value = row.mls_message;
  if (value && typeof value === 'object') return true;
  if (typeof value !== 'string') return false;
  try {
    JSON.parse(value);
    return true;
  } catch {
    return false;
  }
}

function mlsMessageOf(row: Row): string | null {
  const parsed = parseJsonColumn<Row>(row.mls_message);
  return parsed && typeof parsed.message === 'string' && parsed.message ? parsed.message : null;
}

/**
 * True when the base64 text is an MLS PrivateMessage carrying application content. Rows are written by other
 * clients: a handshake message smuggled into a message row must never reach the engine outside commit order.
 */
export function isPrivateApplicationMessage(base64: string): boolean {
  let bytes: Uint8Array;
  try {
    const head = atob(base64.length > 396 ? base64.slice(0, 396) : base64);
    bytes = Uint8Array.from(head, (c) => c.charCodeAt(0));
  } catch {
    return false;
  }
  // MLSMessage: version (u16) = mls10, wire_format (u16) = mls_private_message, then group_id<V>, epoch (u64),
  // content_type (u8) = application.
  if (bytes.length < 5 || bytes[0] !== 0 || bytes[1] !== 1 || bytes[2] !== 0 || bytes[3] !== 2) return false;
  let at = 4;
  const prefix = bytes[at] >> 6;
  if (prefix === 3) return false;
  const width = 1 << prefix;
  if (at + width > bytes.length) return false;
  let length = bytes[at] & 0x3f;
  for (let i = 1; i < width; i++) length = length * 256 + bytes[at + i];
  at += width + length + 8;
  return at < bytes.length && bytes[at] === 1;
}

function welcomeOf(text: unknown): { welcome: string; ratchetTree: string | undefined } | null {
  const record = parseJsonColumn<Row>(text);
  if (!record || typeof record !== 'object') return null;
  const welcome = record.welcome ?? record.welcome_message;
  if (typeof welcome !== 'string' || !welcome) return null;
  const tree = record.ratchetTree ?? record.ratchet_tree ?? record.ratchetTreeBase64 ?? record.ratchet_tree_base64;
  return { welcome, ratchetTree: typeof tree === 'string' && tree ? tree : undefined };
}

function welcomeText(welcome: WelcomeRecord | null): string | null {
  return welcome ? JSON.stringify(welcome) : null;
}

export function createDirectMls(overrides: Partial<DirectMlsDependencies> = {}) {
  const deps: DirectMlsDependencies = { ...defaultDependencies, ...overrides };

  /** (client id, group id) pairs entered in this run, with the epoch this device's state is at. */
  const joined = new Map<string, number>();
  const queues = new Map<string, Promise<unknown>>();
  const groupStores = new Map<string, LocalGroupStore>();
  const messageStores = new Map<string, LocalMessageStore>();
  const groupRows = new Map<number, GroupRow & { dm_user_a: string; dm_user_b: string }>();
  const readers = new Map<string, Promise<DeviceClient>>();

  const pairKey = (clientId: string, groupId: string) => `${clientId}\u0000${groupId}`;
  const backend = async () => deps.backend();
  const groupStore = (userId: string) => {
    let store = groupStores.get(userId);
    if (!store) groupStores.set(userId, (store = deps.groupStore(userId)));
    return store;
  };
  const messageStore = (userId: string) => {
    let store = messageStores.get(userId);
    if (!store) messageStores.set(userId, (store = deps.messageStore(userId)));
    return store;
  };

  /** Runs the work of one pair of users on this device one at a time, so that no two touch a group at once. */
  function serial<T>(userId: string, otherUserId: string, work: () => Promise<T>): Promise<T> {
    const key = `${userId}\u0000${otherUserId}`;
    const result = (queues.get(key) ?? Promise.resolve()).then(work);
    const tail = result.catch(() => undefined);
    queues.set(key, tail);
    tail.then(() => {
      if (queues.get(key) === tail) queues.delete(key);
    });
    return result;
  }

  const actorOf = (userId: string, client: DeviceClient): Actor => ({
    userId,
    clientId: client.clientId,
    devicePk: Number(client.devicePk),
    identity: client.identity,
  });

  async function actorFor(userId: string): Promise<Actor> {
    return actorOf(userId, await deps.ensurePublishedDmKeyPackage(userId));
  }

  /**
   * The acting device for opening rows: the device client of the first key package check in this run, kept until
   * the client is forgotten (opening needs the client, not a fresh check of its published key package per row).
   */
  async function readerFor(userId: string): Promise<Actor> {
    let reader = readers.get(userId);
    if (!reader) {
      const attempt = deps.ensurePublishedDmKeyPackage(userId);
      readers.set(userId, attempt);
      attempt.catch(() => readers.get(userId) === attempt && readers.delete(userId));
      reader = attempt;
    }
    return actorOf(userId, await reader);
  }

  // ---- Backend reads ---------------------------------------------------------------------------------

  async function activeGroups(userId: string, otherUserId: string): Promise<GroupRow[]> {
    const [a, b] = sortedPair(userId, otherUserId);
    const { data, error } = await (await backend())
      .from('mls_groups')
      .select('id, group_identifier, current_epoch, created_at')
      .eq('conversation_kind', 'dm')
      .eq('dm_user_a', a)
      .eq('dm_user_b', b)
      .eq('is_active', true)
      .order('created_at', { ascending: true })
      .order('id', { ascending: true });
    if (error) throw backendFailure(error);
    return (data ?? []) as GroupRow[];
  }

  /** Every active device of the user with its newest unconsumed key package; devices without one are skipped. */
  async function activeDeviceKeyPackages(userId: string): Promise<DeviceKeyPackage[]> {
    const client = await backend();
    const devices = await client.from('active_user_devices').select('id').eq('user_id', userId).order('created_at').order('id');
    if (devices.error) throw backendFailure(devices.error);
    const ids = (devices.data ?? []).map((d: Row) => Number(d.id));
    if (ids.length === 0) return [];
    const packages = await client
      .from('mls_key_packages')
      .select('user_device_id, key_package, credential_identity, created_at')
      .in('user_device_id', ids)
      .eq('is_consumed', false)
      .order('created_at', { ascending: false })
      .order('id', { ascending: false });
    if (packages.error) throw backendFailure(packages.error);
    const newest = new Map<number, Row>();
    for (const row of (packages.data ?? []) as Row[]) {
      const id = Number(row.user_device_id);
      if (!newest.has(id)) newest.set(id, row);
    }
    return ids.flatMap((id) => {
      const row = newest.get(id);
      return row && typeof row.key_package === 'string'
        ? [{ userId, devicePk: id, keyPackage: row.key_package, credentialIdentity: String(row.credential_identity ?? '') }]
        : [];
    });
  }

  async function activeMemberRows(dbGroupId: number): Promise<Row[]> {
    const { data, error } = await (await backend())
      .from('mls_group_members')
      .select('user_id, user_device_id, credential_identity, joined_at_epoch')
      .eq('mls_group_id', dbGroupId)
      .eq('membership_status', 'active')
      .order('joined_at_epoch', { ascending: true })
      .order('id', { ascending: true });
    if (error) throw backendFailure(error);
    return (data ?? []) as Row[];
  }

  async function addressableDevices(ids: number[]): Promise<Map<number, string>> {
    if (ids.length === 0) return new Map();
    const { data, error } = await (await backend()).from('active_user_devices').select('id, user_id').in('id', ids);
    if (error) throw backendFailure(error);
    return new Map(((data ?? []) as Row[]).map((d) => [Number(d.id), String(d.user_id)]));
  }

  /** A direct group row by id; its identifier and pair never change, so it is read once per run. */
  async function groupById(id: number): Promise<(GroupRow & { dm_user_a: string; dm_user_b: string }) | null> {
    const known = groupRows.get(id);
    if (known) return known;
    const { data, error } = await (await backend())
      .from('mls_groups')
      .select('id, group_identifier, current_epoch, dm_user_a, dm_user_b')
      .eq('id', id)
      .eq('conversation_kind', 'dm')
      .maybeSingle();
    if (error) throw backendFailure(error);
    if (data) groupRows.set(id, data as GroupRow & { dm_user_a: string; dm_user_b: string });
    return (data as (GroupRow & { dm_user_a: string; dm_user_b: string }) | null) ?? null;
  }

  // ---- Local state ----------------------------------------------------------------------------------

  async function saveStates(actor: Actor, groupId: string): Promise<ExportedGroupState> {
    const state = await deps.engine().exportGroupState({ clientId: actor.clientId, groupId });
    await groupStore(actor.userId).saveGroupState(state);
    await deps.saveClientState(actor.userId, actor.clientId);
    return state;
  }

  function noteEpoch(actor: Actor, groupId: string, epoch: number) {
    joined.set(pairKey(actor.clientId, groupId), epoch);
  }

  /** Processes the group's commits after `fromEpoch` in order; answers the epoch reached. */
  async function catchUp(actor: Actor, group: GroupRow, fromEpoch: number): Promise<number> {
    const { data, error } = await (await backend())
      .from('mls_commits')
      .select('epoch, commit_message')
      .eq('mls_group_id', group.id)
      .gt('epoch', fromEpoch)
      .not('commit_message', 'is', null)
      .order('epoch', { ascending: true });
    if (error) throw backendFailure(error);
    const commits = ((data ?? []) as Row[]).filter(
      (c) => typeof c.commit_message === 'string' && !c.commit_message.trim().startsWith('{'),
    );
    let epoch = fromEpoch;
    for (const commit of commits) {
      try {
        const processed = await deps.engine().processIncomingMessage({
          clientId: actor.clientId,
          groupId: group.group_identifier,
          message: commit.commit_message,
        });
        epoch = Number(processed.epoch);
      } catch (error) {
        // Nothing after an unusable commit can be entered either: the pair has to move on.
        throw new Error(`${COMMIT_FAILED} at epoch ${Number(commit.epoch)}: ${errorText(error)}`);
      }
    }
    if (commits.length > 0) await saveStates(actor, group.group_identifier);
    return epoch;
  }

  /** After joining from a Welcome the engine has spent this device's key package; publish a fresh one. */
  async function retireSpentKeyPackage(actor: Actor) {
    try {
      const { error } = await (await backend())
        .from('mls_key_packages')
        .update({ is_consumed: true })
        .eq('user_device_id', actor.devicePk)
        .eq('is_consumed', false);
      if (error) throw backendFailure(error);
      await deps.ensurePublishedDmKeyPackage(actor.userId);
    } catch (error) {
      deps.log('[MLS] Failed to replace the key package spent on a welcome', errorText(error));
    }
  }

  /** Brings this device into the group: stored state plus commits, else the Welcome that added it. */
  async function enterGroup(actor: Actor, group: GroupRow): Promise<void> {
    const key = pairKey(actor.clientId, group.group_identifier);
    const known = joined.get(key);
    if (known !== undefined) {
      if (group.current_epoch == null || Number(group.current_epoch) > known) {
        joined.set(key, await catchUp(actor, group, known));
      }
      return;
    }
    const store = groupStore(actor.userId);
    const stored = await store.getGroupState(group.group_identifier).catch(() => null);
    if (stored) {
      deps.log('[MLS] Importing group state for', group.group_identifier);
      try {
        const summary = await deps.engine().importGroupState({ clientId: actor.clientId, state: stored });
        const storedEpoch = Number(stored.groupData?.epoch ?? summary.epoch ?? 0) || 0;
        joined.set(key, await catchUp(actor, group, storedEpoch));
        return;
      } catch (error) {
        deps.log('[MLS] Stored DM group state import failed, falling back to welcome rejoin', errorText(error));
        await store.deleteGroupState(group.group_identifier).catch(() => undefined);
      }
    }
    deps.log('[MLS] Group state missing, re-joining from welcome for', group.group_identifier);
    const welcomeRow = await welcomeFor(actor, group);
    const welcome = welcomeRow && welcomeOf(welcomeRow.welcome_message);
    if (!welcomeRow || !welcome) throw new Error(CANNOT_REJOIN);
    let epoch: number;
    try {
      const summary = await deps.engine().joinFromWelcome({
        clientId: actor.clientId,
        welcome: welcome.welcome,
        ratchetTree: welcome.ratchetTree,
      });
      if (summary.groupId !== group.group_identifier) throw new Error('the welcome is for another group');
      epoch = Number(summary.epoch);
    } catch (error) {
      deps.log('[MLS] joinFromWelcome failed for', group.group_identifier);
      throw new Error(`Failed to join group from welcome: ${errorText(error)}`);
    }
    await retireSpentKeyPackage(actor);
    epoch = await catchUp(actor, group, epoch);
    await saveStates(actor, group.group_identifier);
    joined.set(key, epoch);
  }

  /** The commit whose Welcome added this device (its member row's epoch), else the newest with a Welcome. */
  async function welcomeFor(actor: Actor, group: GroupRow): Promise<Row | null> {
    const client = await backend();
    const member = await client
      .from('mls_group_members')
      .select('joined_at_epoch')
      .eq('mls_group_id', group.id)
      .eq('user_device_id', actor.devicePk)
      .eq('membership_status', 'active')
      .maybeSingle();
    let query = client.from('mls_commits').select('epoch, welcome_message').eq('mls_group_id', group.id).not('welcome_message', 'is', null);
    if (!member.error && member.data?.joined_at_epoch != null) query = query.eq('epoch', Number(member.data.joined_at_epoch));
    const { data, error } = await query.order('created_at', { ascending: false }).order('id', { ascending: false }).limit(1);
    if (error) throw backendFailure(error);
    return ((data ?? []) as Row[])[0] ?? null;
  }

  async function deactivateGroup(actor: Actor, group: GroupRow): Promise<void> {
    joined.delete(pairKey(actor.clientId, group.group_identifier));
    await groupStore(actor.userId).deleteGroupState(group.group_identifier).catch(() => undefined);
    const { error } = await (await backend())
      .from('mls_groups')
      .update({ is_active: false, updated_at: new Date().toISOString() })
      .eq('id', group.id);
    if (error) throw backendFailure(error);
  }

  // ---- Membership changes ---------------------------------------------------------------------------

  /**
   * Commits a membership change at the group's next epoch. The commit row is the serialisation point: when
   * another device committed first the Backend refuses it as stale, the engine state is put back, the other
   * commit is processed and `plan` runs again (it may find nothing left to do).
   */
  async function commitMembershipChange<P>(
    actor: Actor,
    group: GroupRow,
    plan: (members: string[]) => Promise<P | null>,
    commit: (plan: P) => Promise<AddMembersResult>,
    record: (plan: P, result: AddMembersResult) => Promise<void>,
    commitType: 'add' | 'remove',
  ): Promise<void> {
    const engine = deps.engine();
    for (let attempt = 0; attempt < MEMBERSHIP_ATTEMPTS; attempt++) {
      const before = await engine.exportGroupState({ clientId: actor.clientId, groupId: group.group_identifier });
      const planned = await plan(before.memberIdentities ?? []);
      if (planned === null) return;
      const result = await commit(planned);
      const { error } = await (await backend()).from('mls_commits').insert({
        mls_group_id: group.id,
        epoch: result.group.epoch,
        sender_device_id: actor.devicePk,
        commit_type: commitType,
        commit_message: result.commitMessage,
        welcome_message: welcomeText(result.welcome),
      });
      if (!error) {
        noteEpoch(actor, group.group_identifier, result.group.epoch);
        await saveStates(actor, group.group_identifier);
        await record(planned, result);
        return;
      }
      const restored = await engine.importGroupState({ clientId: actor.clientId, state: before });
      if (!isStaleCommit(error)) throw backendFailure(error);
      noteEpoch(actor, group.group_identifier, await catchUp(actor, group, Number(restored.epoch)));
    }
    throw new Error('The group kept changing while updating its members.');
  }

  async function repairMembership(actor: Actor, group: GroupRow, otherUserId: string): Promise<void> {
    await commitMembershipChange<DeviceKeyPackage[]>(
      actor,
      group,
      async (identities) => {
        const members = new Set((await activeMemberRows(group.id)).map((m) => Number(m.user_device_id)));
        const inTree = new Set(identities);
        const candidates = [...(await activeDeviceKeyPackages(otherUserId)), ...(await activeDeviceKeyPackages(actor.userId))];
        const missing = candidates.filter(
          (p) => p.devicePk !== actor.devicePk && !members.has(p.devicePk) && !inTree.has(p.credentialIdentity),
        );
        if (missing.length === 0) return null;
        deps.log('[MLS] Adding missing active devices to DM group', { groupId: group.group_identifier, count: missing.length });
        return missing;
      },
      (missing) =>
        deps.engine().addMembers({
          clientId: actor.clientId,
          groupId: group.group_identifier,
          memberKeyPackages: missing.map((p) => p.keyPackage),
        }),
      async (missing, result) => {
        const client = await backend();
        const { error } = await client.from('mls_group_members').upsert(
          missing.map((p) => ({
            mls_group_id: group.id,
            user_id: p.userId,
            user_device_id: p.devicePk,
            leaf_index: null,
            credential_identity: p.credentialIdentity,
            joined_at_epoch: result.group.epoch,
            membership_status: 'active',
            added_by_device_id: actor.devicePk,
          })),
          { onConflict: 'mls_group_id,user_device_id' },
        );
        if (error) throw backendFailure(error);
      },
      'add',
    );
  }

  /** Removes member devices that were revoked, blacklisted or deleted, so they cannot read what follows. */
  async function removeRetiredDevices(actor: Actor, group: GroupRow): Promise<void> {
    await commitMembershipChange<Row[]>(
      actor,
      group,
      async (identities) => {
        const members = (await activeMemberRows(group.id)).filter((m) => Number(m.user_device_id) !== actor.devicePk);
        const addressable = await addressableDevices(members.map((m) => Number(m.user_device_id)));
        const retired = members.filter((m) => addressable.get(Number(m.user_device_id)) !== String(m.user_id));
        if (retired.length === 0) return null;
        const inTree = new Set(identities);
        const leaving = retired.filter((m) => inTree.has(String(m.credential_identity)) && m.credential_identity !== actor.identity);
        // Rows naming devices that are not in the tree only need their status put right.
        const absent = retired.filter((m) => !leaving.includes(m));
        if (absent.length > 0) await markRemoved(group, absent);
        if (leaving.length === 0) return null;
        deps.log('[MLS] Removing retired devices from DM group', { groupId: group.group_identifier, count: leaving.length });
        return leaving;
      },
      (leaving) =>
        deps.engine().removeMembers({
          clientId: actor.clientId,
          groupId: group.group_identifier,
          memberIdentities: [...new Set(leaving.map((m) => String(m.credential_identity)))],
        }),
      (leaving) => markRemoved(group, leaving),
      'remove',
    );
  }

  async function markRemoved(group: GroupRow, rows: Row[]) {
    const { error } = await (await backend())
      .from('mls_group_members')
      .update({ membership_status: 'removed' })
      .eq('mls_group_id', group.id)
      .in('user_device_id', rows.map((m) => Number(m.user_device_id)));
    if (error) throw backendFailure(error);
  }

  // ---- Resolving the pair's group -------------------------------------------------------------------

  async function pickRemoteDevice(group: GroupRow, actor: Actor, otherUserId: string): Promise<number> {
    const members = (await activeMemberRows(group.id)).filter(
      (m) => String(m.user_id) === otherUserId && Number(m.user_device_id) !== actor.devicePk,
    );
    if (members.length === 0) throw new Error(NO_RECIPIENT_MEMBER);
    const addressable = await addressableDevices(members.map((m) => Number(m.user_device_id)));
    const device = members.find((m) => addressable.get(Number(m.user_device_id)) === otherUserId);
    if (!device) throw new Error(RECIPIENT_NOT_ACTIVE);
    return Number(device.user_device_id);
  }

  async function createGroup(actor: Actor, otherUserId: string): Promise<DirectSessionHandle> {
    deps.log('[MLS] Creating new multi-device DM group with', otherUserId);
    const theirs = await activeDeviceKeyPackages(otherUserId);
    const mine = (await activeDeviceKeyPackages(actor.userId)).filter((p) => p.devicePk !== actor.devicePk);
    const members: DeviceKeyPackage[] = [];
    for (const p of [...theirs, ...mine]) if (!members.some((m) => m.devicePk === p.devicePk)) members.push(p);
    if (theirs.length === 0 || members.length === 0) throw new Error(NO_RECIPIENT_DEVICES);

    const groupId = crypto.randomUUID();
    let created;
    try {
      created = await deps.engine().createGroup({ clientId: actor.clientId, groupId, memberKeyPackages: members.map((m) => m.keyPackage) });
    } catch (error) {
      deps.log('[MLS] WASM createGroup failed:', errorText(error));
      throw error;
    }
    const epoch = created.group.epoch;
    const client = await backend();
    const [a, b] = sortedPair(actor.userId, otherUserId);
    const inserted = await client
      .from('mls_groups')
      .insert({
        group_identifier: groupId,
        conversation_kind: 'dm',
        dm_user_a: a,
        dm_user_b: b,
        creator_device_id: actor.devicePk,
        cipher_suite: created.group.ciphersuite,
        current_epoch: epoch,
        is_active: true,
      })
      .select('id, group_identifier, current_epoch, created_at')
      .single();
    if (inserted.error) throw backendFailure(inserted.error);
    const group = inserted.data as GroupRow;
    const memberRows = [
      { user_id: actor.userId, user_device_id: actor.devicePk, leaf_index: 0, credential_identity: actor.identity },
      ...members.map((m, i) => ({ user_id: m.userId, user_device_id: m.devicePk, leaf_index: i + 1, credential_identity: m.credentialIdentity })),
    ].map((m) => ({ ...m, mls_group_id: group.id, joined_at_epoch: epoch, membership_status: 'active', added_by_device_id: actor.devicePk }));
    const memberInsert = await client.from('mls_group_members').insert(memberRows);
    const commitInsert = memberInsert.error
      ? memberInsert
      : await client.from('mls_commits').insert({
          mls_group_id: group.id,
          epoch,
          sender_device_id: actor.devicePk,
          commit_type: 'create',
          commit_message: JSON.stringify({ kind: 'create' }),
          welcome_message: welcomeText(created.welcome),
        });
    // Two devices may have created a group for the pair at once: the oldest active one wins. The winner may
    // already have deactivated this one, which then refuses the rest of its creation.
    const active = await activeGroups(actor.userId, otherUserId);
    const lost = !active.some((row) => Number(row.id) === Number(group.id));
    if (commitInsert.error && !lost) throw backendFailure(commitInsert.error);
    if (!commitInsert.error) {
      await saveStates(actor, groupId);
      noteEpoch(actor, groupId, epoch);
    }
    let current = group;
    if (active.length > 1 || lost) {
      const [oldest, ...newer] = active;
      if (!oldest) throw backendFailure(commitInsert.error ?? { message: 'The direct-message group was replaced.' });
      for (const row of newer) await deactivateGroup(actor, row);
      if (lost) await groupStore(actor.userId).deleteGroupState(groupId).catch(() => undefined);
      // The winner may still be writing its members and Welcome.
      for (let attempt = 1; ; attempt++) {
        try {
          await enterGroup(actor, oldest);
          break;
        } catch (error) {
          if (attempt >= RACE_ENTER_ATTEMPTS || errorText(error) !== CANNOT_REJOIN) throw error;
          await deps.sleep(RACE_ENTER_DELAY_MS);
        }
      }
      current = oldest;
    }
    return { dbGroupId: Number(current.id), groupId: current.group_identifier, remoteDevicePk: await pickRemoteDevice(current, actor, otherUserId) };
  }

  async function resolveGroup(actor: Actor, otherUserId: string, removeRetired: boolean): Promise<DirectSessionHandle> {
    const active = await activeGroups(actor.userId, otherUserId);
    const group = active[active.length - 1];
    if (!group) return createGroup(actor, otherUserId);
    try {
      await enterGroup(actor, group);
      if (removeRetired) await removeRetiredDevices(actor, group);
      try {
        await repairMembership(actor, group, otherUserId);
      } catch (error) {
        deps.log('Failed to repair DM device membership', errorText(error));
      }
      // Another device may have committed meanwhile: send at the newest epoch, so its new members can read.
      await enterGroup(actor, { ...group, current_epoch: null });
      return { dbGroupId: Number(group.id), groupId: group.group_identifier, remoteDevicePk: await pickRemoteDevice(group, actor, otherUserId) };
    } catch (error) {
      const text = errorText(error);
      if (!FRESH_GROUP_MARKERS.some((marker) => text.includes(marker))) throw error;
      deps.log('[MLS] Existing DM group could not be rejoined, creating a fresh DM session', group.group_identifier);
      await deactivateGroup(actor, group);
      return createGroup(actor, otherUserId);
    }
  }

  // ---- Operations -----------------------------------------------------------------------------------

  async function encrypt(actor: Actor, session: DirectSessionHandle, plaintext: string, logged: boolean) {
    try {
      return await deps.engine().createApplicationMessage({ clientId: actor.clientId, groupId: session.groupId, plaintext });
    } catch (error) {
      if (logged) deps.log('[MLS] WASM createApplicationMessage failed:', errorText(error));
      throw new Error(`Failed to encrypt message: ${errorText(error)}`);
    }
  }

  async function keepLocalCopy(actor: Actor, input: {
    remoteUserId: string;
    remoteDevicePk: number;
    rowId: unknown;
    sender: [string, number];
    recipient: [string, number];
    message: string;
    plaintext: string;
    outbound: boolean;
  }) {
    await messageStore(actor.userId).saveMessage({
      conversationId: buildDirectConversationId(actor.userId, actor.devicePk, input.remoteUserId, input.remoteDevicePk),
      remoteMessageId: String(input.rowId),
      senderUserId: input.sender[0],
      senderDeviceId: input.sender[1],
      recipientUserId: input.recipient[0],
      recipientDeviceId: input.recipient[1],
      ciphertextType: MLS_CIPHERTEXT_TYPE,
      ciphertextBody: input.message,
      plaintext: input.plaintext,
      isOutbound: input.outbound,
    });
  }

  function messageColumns(session: DirectSessionHandle, actor: Actor, epoch: number, message: string) {
    return {
      sender_device_id: actor.devicePk,
      recipient_device_id: session.remoteDevicePk,
      ciphertext: DM_CIPHERTEXT_PLACEHOLDER,
      mls_group_id: session.dbGroupId,
      mls_epoch: epoch,
      mls_message_type: 'application',
      mls_wire_format: 'private_message',
      mls_content_type: 'application',
      mls_message: { message },
    };
  }

  function sendDirectMessageWithMls(input: {
    senderUserId: string;
    recipientUserId: string;
    plaintext: string;
    replyMeta?: Record<string, unknown> | null;
  }): Promise<{ row: Row; plaintext: string }> {
    return serial(input.senderUserId, input.recipientUserId, async () => {
      const actor = await actorFor(input.senderUserId);
      const session = await resolveGroup(actor, input.recipientUserId, true);
      deps.log('[MLS] Sending message to group', session.groupId);
      const sent = await encrypt(actor, session, input.plaintext, true);
      const { data, error } = await (await backend())
        .from('direct_messages')
        .insert({
          sender_id: input.senderUserId,
          recipient_id: input.recipientUserId,
          ...messageColumns(session, actor, sent.epoch, sent.message),
          mls_authenticated_data: input.replyMeta ? { reply_meta: input.replyMeta } : null,
        })
        .select('*')
        .single();
      if (error) throw backendFailure(error);
      await saveStates(actor, session.groupId);
      await keepLocalCopy(actor, {
        remoteUserId: input.recipientUserId,
        remoteDevicePk: session.remoteDevicePk,
        rowId: (data as Row).id,
        sender: [input.senderUserId, actor.devicePk],
        recipient: [input.recipientUserId, session.remoteDevicePk],
        message: sent.message,
        plaintext: input.plaintext,
        outbound: true,
      });
      return { row: data as Row, plaintext: input.plaintext };
    });
  }

  function updateDirectMessageWithMls(input: {
    senderUserId: string;
    recipientUserId: string;
    messageId: string | number;
    plaintext: string;
  }): Promise<{ row: Row; plaintext: string }> {
    return serial(input.senderUserId, input.recipientUserId, async () => {
      const actor = await actorFor(input.senderUserId);
      const session = await resolveGroup(actor, input.recipientUserId, true);
      const sent = await encrypt(actor, session, input.plaintext, false);
      const { data, error } = await (await backend())
        .from('direct_messages')
        .update({
          recipient_id: input.recipientUserId,
          ...messageColumns(session, actor, sent.epoch, sent.message),
          mls_authenticated_data: null,
        })
        .eq('id', input.messageId)
        .eq('sender_id', input.senderUserId)
        .select('*')
        .single();
      if (error) throw backendFailure(error);
      await saveStates(actor, session.groupId);
      await keepLocalCopy(actor, {
        remoteUserId: input.recipientUserId,
        remoteDevicePk: session.remoteDevicePk,
        rowId: input.messageId,
        sender: [input.senderUserId, actor.devicePk],
        recipient: [input.recipientUserId, session.remoteDevicePk],
        message: sent.message,
        plaintext: input.plaintext,
        outbound: true,
      });
      return { row: data as Row, plaintext: input.plaintext };
    });
  }

  /** This device's copies of many rows, read in one query (for `resolveDirectMessagePlaintext`'s `local`). */
  function readLocalCopies(ownerUserId: string, rows: ReadonlyArray<Row>): Promise<Map<string, LocalMessageRow>> {
    return messageStore(ownerUserId).getMessagesByRemoteIds(rows.map((row) => String(row.id)));
  }

  /** `local`: the row's local copy when the caller has just read it (null: none). */
  function resolveDirectMessagePlaintext(input: {
    ownerUserId: string;
    remoteUserId: string;
    row: Row;
    local?: LocalMessageRow | null;
  }): Promise<string | null> {
    const { ownerUserId, remoteUserId, row } = input;
    return serial(ownerUserId, remoteUserId, async () => {
      const ownRow = row.sender_id === ownerUserId;
      const remoteDevicePk = Number(ownRow ? row.recipient_device_id : row.sender_device_id);
      if (row.mls_group_id == null) return null;
      const group = await groupById(Number(row.mls_group_id));
      const [a, b] = sortedPair(ownerUserId, remoteUserId);
      if (!group || group.dm_user_a !== a || group.dm_user_b !== b) return null;
      const message = mlsMessageOf(row);

      // A row this device already opened (or sent) answers from its local copy, without the engine.
      // A copy read before this turn that does not answer may predate another opening of the row: asked again here.
      const given = input.local;
      if (message && given && given.plaintext != null && given.ciphertext_body === message) return given.plaintext;
      const local = message ? await messageStore(ownerUserId).getMessageByRemoteId(String(row.id)) : null;
      if (local && local.plaintext != null && local.ciphertext_body === message) return local.plaintext;
      const actor = await readerFor(ownerUserId);
      if (ownRow && Number(row.sender_device_id) === actor.devicePk) return local?.plaintext ?? null;

      await enterGroup(actor, { ...group, current_epoch: Math.max(Number(group.current_epoch ?? 0), Number(row.mls_epoch ?? 0)) });
      if (!message) return null;
      if (!isPrivateApplicationMessage(message)) throw new Error('Failed to decrypt message: not an application message');

      deps.log('[MLS] Decrypting message from', row.sender_id);
      let processed;
      try {
        processed = await deps.engine().processIncomingMessage({ clientId: actor.clientId, groupId: group.group_identifier, message });
      } catch (error) {
        deps.log('[MLS] WASM processIncomingMessage failed:', errorText(error));
        throw new Error(`Failed to decrypt message: ${errorText(error)}`);
      }
      // The author is who the Backend says wrote the row: a message of another user's device copied into it is
      // refused, and the group goes back to its saved state so that the genuine row still opens.
      if (typeof processed.senderIdentity !== 'string' || !processed.senderIdentity.startsWith(`${row.sender_id}:`)) {
        const saved = await groupStore(ownerUserId).getGroupState(group.group_identifier);
        if (saved) await deps.engine().importGroupState({ clientId: actor.clientId, state: saved });
        throw new Error('Failed to decrypt message: the message was written by another user');
      }
      await saveStates(actor, group.group_identifier);
      const plaintext = processed.plaintext;
      if (plaintext == null) return null;
      await keepLocalCopy(actor, {
        remoteUserId,
        remoteDevicePk,
        rowId: row.id,
        sender: [String(row.sender_id), Number(row.sender_device_id)],
        recipient: [String(row.recipient_id), Number(row.recipient_device_id)],
        message,
        plaintext,
        outbound: ownRow,
      });
      return plaintext;
    });
  }

  function prepareDmVoiceMlsContext(input: { localUserId: string; remoteUserId: string }): Promise<{ clientId: string; groupId: string }> {
    return serial(input.localUserId, input.remoteUserId, async () => {
      const actor = await actorFor(input.localUserId);
      const session = await resolveGroup(actor, input.remoteUserId, true);
      return { clientId: actor.clientId, groupId: session.groupId };
    });
  }

  /** Forgets what this run knows of the client's groups (the client was forgotten or replaced). */
  function forgetClient(userId: string, clientId: string | null) {
    for (const key of [...joined.keys()]) if (clientId === null || key.startsWith(`${clientId}\u0000`)) joined.delete(key);
    groupStores.delete(userId);
    messageStores.delete(userId);
    readers.delete(userId);
  }

  return {
    sendDirectMessageWithMls,
    updateDirectMessageWithMls,
    resolveDirectMessagePlaintext,
    readLocalCopies,
    prepareDmVoiceMlsContext,
    isMlsDirectMessageRow,
    forgetClient,
  };
}

export type DirectMls = ReturnType<typeof createDirectMls>;

let page: DirectMls | null = null;
const pageDirectMls = () => (page ??= createDirectMls());

export const sendDirectMessageWithMls: DirectMls['sendDirectMessageWithMls'] = (input) => pageDirectMls().sendDirectMessageWithMls(input);
export const updateDirectMessageWithMls: DirectMls['updateDirectMessageWithMls'] = (input) =>
  pageDirectMls().updateDirectMessageWithMls(input);
export const resolveDirectMessagePlaintext: DirectMls['resolveDirectMessagePlaintext'] = (input) =>
  pageDirectMls().resolveDirectMessagePlaintext(input);
export const readLocalCopies: DirectMls['readLocalCopies'] = (ownerUserId, rows) => pageDirectMls().readLocalCopies(ownerUserId, rows);
export const prepareDmVoiceMlsContext: DirectMls['prepareDmVoiceMlsContext'] = (input) => pageDirectMls().prepareDmVoiceMlsContext(input);

onLocalMlsDeviceClientForgotten((userId, clientId) => page?.forgetClient(userId, clientId));
