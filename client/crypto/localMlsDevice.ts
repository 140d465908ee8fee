// This installation as an MLS device of the signed-in user: its long-lived engine client (kept in the
// SecureVault), its user_devices row, its published key packages, its access state and the clearing of
// its local MLS state.

import type { SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import { devicePlatformLabel } from '../runtime/platform';
import { describeThisDevice } from './deviceDescription';
import { LocalGroupStore } from './localGroupStore';
import { LocalMessageStore } from './localMessageStore';
import { getMlsEngineClient, type ExportedClientState, type MlsEngineClient } from './mlsEngineClient';
import { dmMlsClientVaultNamespace, SecureVault } from './secureVault';
import { onAccountScopeEnd } from '../runtime/accountScope';

export type DeviceAccessState = 'none' | 'active' | 'revoked' | 'blacklisted';

export interface ClearLocalMlsOptions {
  preserveDeviceId?: boolean;
}

export interface LocalMlsDeviceClient {
  deviceId: string;
  clientId: string;
  identity: string;
  state: ExportedClientState | null;
  userId: string;
  devicePk: number;
  wasRestored: boolean;
}

export const DEVICE_BLACKLISTED_MESSAGE = 'This device has been blacklisted.';
export const DEVICE_REVOKED_MESSAGE =
  'This device has been revoked. Clear local app data and sign in again to create a new device key.';

const VAULT_DEVICE_ID = 'device_id';
const VAULT_CLIENT_ID = 'client_id';
const VAULT_IDENTITY = 'identity';
const VAULT_CLIENT_STATE = 'client_state';

interface Dependencies {
  backend: () => Promise<SupabaseClient>;
  engine: () => MlsEngineClient;
  vault: (userId: string) => SecureVault;
}

const defaults: Dependencies = {
  backend: loadBackend,
  engine: getMlsEngineClient,
  vault: (userId) => new SecureVault(dmMlsClientVaultNamespace(userId)),
};
let deps: Dependencies = defaults;

/** Replaces the Backend, engine or vault (tests); without arguments restores the page's own. */
export function setLocalMlsDeviceDependencies(overrides: Partial<Dependencies> = {}): void {
  deps = { ...defaults, ...overrides };
  memoised.clear();
  freshIdentitiesInvalidated.clear();
}

// ---- In-memory state and the hooks of the stores built on the device client -------------------------

const memoised = new Map<string, Promise<LocalMlsDeviceClient>>();
/** Device clients of this run whose earlier identity's key packages were already invalidated. */
const freshIdentitiesInvalidated = new Set<string>();

type DeviceClientForgetter = (userId: string, clientId: string | null) => void;
type ChannelRuntimeClearer = (userId: string) => void | Promise<void>;
const deviceClientForgetters = new Set<DeviceClientForgetter>();
const channelRuntimeClearers = new Set<ChannelRuntimeClearer>();

/**
 * Caches keyed by the device client (store objects, marks of groups joined in this run) register here and
 * are told when the user's device client is forgotten. Answers the unregister function.
 */
export function onLocalMlsDeviceClientForgotten(forget: DeviceClientForgetter): () => void {
  deviceClientForgetters.add(forget);
  return () => deviceClientForgetters.delete(forget);
}

/** The channel sessions' runtime state registers its clearing here. Answers the unregister function. */
export function onChannelMlsRuntimeStateCleared(clear: ChannelRuntimeClearer): () => void {
  channelRuntimeClearers.add(clear);
  return () => channelRuntimeClearers.delete(clear);
}

async function forgetDeviceClient(userId: string): Promise<void> {
  const pending = memoised.get(userId);
  memoised.delete(userId);
  let clientId: string | null = null;
  if (pending) {
    try {
      clientId = (await pending).clientId;
    } catch {
      // a failed attempt has no client
    }
  }
  if (clientId) freshIdentitiesInvalidated.delete(clientId);
  for (const forget of deviceClientForgetters) {
    try {
      forget(userId, clientId);
    } catch (error) {
      console.warn('[MLS] Failed to forget cached device client state', error);
    }
  }
}

// The shown account's device client and channel sessions are forgotten when another account is about to load.
onAccountScopeEnd((ownerId) => (ownerId ? clearAllLocalMlsInMemoryState(ownerId) : undefined));

async function clearChannelRuntimeState(userId: string): Promise<void> {
  for (const clear of channelRuntimeClearers) {
    try {
      await clear(userId);
    } catch (error) {
      console.warn('[MLS] Failed to clear channel runtime state', error);
    }
  }
}

// ---- Registration -----------------------------------------------------------------------------------

function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}

function asError(error: unknown): Error {
  if (error instanceof Error) return error;
  const wrapped = new Error(errorMessage(error));
  if (error && typeof error === 'object') Object.assign(wrapped, error);
  return wrapped;
}

/** Registers (or refreshes) the device row of this user and device identifier; answers its id. */
async function registerDevice(userId: string, deviceId: string): Promise<number> {
  const description = await describeThisDevice();
  const backend = await deps.backend();
  const { data: existing, error: selectError } = await backend
    .from('user_devices')
    .select('id, revoked_at, hidden_at, blacklisted_at')
    .eq('user_id', userId)
    .eq('device_id', deviceId)
    .maybeSingle();
  if (selectError) throw asError(selectError);
  const now = new Date().toISOString();
  const fields = {
    device_role: description.device_role,
    label: description.label,
    storage_scope: description.storage_scope,
    last_user_agent: description.last_user_agent,
    last_seen_at: now,
    is_active: true,
  };
  if (existing) {
    if (existing.blacklisted_at) throw new Error(DEVICE_BLACKLISTED_MESSAGE);
    if (existing.revoked_at) throw new Error(DEVICE_REVOKED_MESSAGE);
    const { error: updateError } = await backend.from('user_devices').update(fields).eq('id', existing.id);
    if (updateError) console.warn('[MLS] Failed to refresh device registration', updateError);
    return Number(existing.id);
  }
  const { data: inserted, error: insertError } = await backend
    .from('user_devices')
    .insert({ user_id: userId, device_id: deviceId, ...fields })
    .select('id')
    .single();
  if (insertError) throw asError(insertError);
  return Number(inserted.id);
}

function parseStoredClientState(text: string | null): ExportedClientState | null {
  if (text == null) return null;
  try {
    const value: unknown = JSON.parse(text);
    if (value && typeof value === 'object' && !Array.isArray(value)) return value as ExportedClientState;
  } catch {
    // falls through to the log below
  }
  console.warn('[MLS] Failed to parse stored client state, will recreate client');
  return null;
}

/**
 * The device's stored identity entries. When any of them can no longer be opened (the platform's sealing key
 * is gone, an entry is corrupt), the identity is lost: every entry is dropped, and the device starts over
 * with a fresh identity and registration (what the old identity sealed stays unreadable).
 */
async function readStoredIdentity(vault: SecureVault, userId: string): Promise<Array<string | null>> {
  const names = [VAULT_DEVICE_ID, VAULT_CLIENT_ID, VAULT_IDENTITY, VAULT_CLIENT_STATE];
  const read = await Promise.allSettled(names.map((name) => vault.getString(name)));
  if (read.every((entry) => entry.status === 'fulfilled')) {
    return read.map((entry) => (entry as PromiseFulfilledResult<string | null>).value);
  }
  console.warn('[MLS] Stored device identity cannot be opened, starting a fresh device identity for', userId);
  for (const name of names) {
    try {
      await vault.delete(name);
    } catch (error) {
      console.warn('[MLS] Failed to drop an unreadable device identity entry', error);
    }
  }
  return names.map(() => null);
}

async function createLocalMlsClient(userId: string): Promise<LocalMlsDeviceClient> {
  const vault = deps.vault(userId);
  const [storedDeviceId, storedClientId, storedIdentity, storedState] = await readStoredIdentity(vault, userId);
  let state = parseStoredClientState(storedState);

  let deviceId: string;
  let clientId: string;
  let identity: string;
  if (storedDeviceId && storedClientId && storedIdentity) {
    deviceId = storedDeviceId;
    clientId = storedClientId;
    identity = storedIdentity;
  } else {
    deviceId = storedDeviceId || `${devicePlatformLabel}-${crypto.randomUUID()}`;
    clientId = crypto.randomUUID();
    identity = `${userId}:${deviceId}`;
    await vault.setString(VAULT_DEVICE_ID, deviceId);
    await vault.setString(VAULT_CLIENT_ID, clientId);
    await vault.setString(VAULT_IDENTITY, identity);
  }

  const devicePk = await registerDevice(userId, deviceId);
  const engine = deps.engine();

  let wasRestored = false;
  if (state) {
    console.info('[MLS] Importing full client state for', userId);
    try {
      await engine.importClientState({ clientId, state });
      wasRestored = true;
    } catch (error) {
      console.warn('[MLS] Stored client state could not be imported, recreating local identity', error);
      await vault.delete(VAULT_CLIENT_STATE);
      state = null;
    }
  }
  if (!wasRestored) {
    console.info('[MLS] Creating fresh identity for', userId);
    await engine.createIdentity(userId, deviceId, clientId, identity);
    state = await exportAndStoreClientState(vault, engine, clientId);
  }
  return { deviceId, clientId, identity, state, userId, devicePk, wasRestored };
}

async function exportAndStoreClientState(vault: SecureVault, engine: MlsEngineClient, clientId: string): Promise<ExportedClientState> {
  const state = await engine.exportClientState({ clientId });
  await vault.setString(VAULT_CLIENT_STATE, JSON.stringify(state));
  return state;
}

/** The device client of this user, created or restored once per run; a failed attempt is forgotten. */
export function ensureLocalMlsClient(userId: string): Promise<LocalMlsDeviceClient> {
  let pending = memoised.get(userId);
  if (!pending) {
    const attempt = createLocalMlsClient(userId);
    memoised.set(userId, attempt);
    attempt.catch(() => {
      if (memoised.get(userId) === attempt) memoised.delete(userId);
    });
    pending = attempt;
  }
  return pending;
}

/** Exports the engine client's state and keeps it as the device's stored client state. */
export async function saveClientState(userId: string, clientId: string): Promise<ExportedClientState> {
  const state = await exportAndStoreClientState(deps.vault(userId), deps.engine(), clientId);
  const pending = memoised.get(userId);
  if (pending) {
    pending.then((client) => {
      if (client.clientId === clientId) client.state = state;
    }, () => undefined);
  }
  return state;
}

/** Registers the device again (description and last seen time); answers the device client. */
export async function refreshLocalMlsDeviceRegistration(userId: string): Promise<LocalMlsDeviceClient> {
  const client = await ensureLocalMlsClient(userId);
  client.devicePk = await registerDevice(userId, client.deviceId);
  return client;
}

export async function getLocalMlsDeviceAccessState(userId: string): Promise<DeviceAccessState> {
  const deviceId = await deps.vault(userId).getString(VAULT_DEVICE_ID);
  if (!deviceId) return 'none';
  const backend = await deps.backend();
  const { data, error } = await backend
    .from('user_devices')
    .select('is_active, revoked_at, blacklisted_at')
    .eq('user_id', userId)
    .eq('device_id', deviceId)
    .maybeSingle();
  if (error) throw asError(error);
  if (!data) return 'none';
  if (data.blacklisted_at) return 'blacklisted';
  if (data.is_active === false || data.revoked_at) return 'revoked';
  return 'active';
}

export async function isLocalMlsDeviceRevoked(userId: string): Promise<boolean> {
  const state = await getLocalMlsDeviceAccessState(userId);
  return state === 'revoked' || state === 'blacklisted';
}

/** Makes sure the Backend holds an unconsumed key package of this device; answers the device client. */
export async function ensurePublishedDmKeyPackage(userId: string): Promise<LocalMlsDeviceClient> {
  const client = await ensureLocalMlsClient(userId);
  const backend = await deps.backend();
  // Packages published by an earlier identity of this device cannot be opened by this one. Done once per
  // fresh identity: later calls in the same run would only throw away this identity's own packages.
  if (!client.wasRestored && !freshIdentitiesInvalidated.has(client.clientId)) {
    console.info('[MLS] Fresh session: invalidating stale key packages for device', client.devicePk);
    const { error } = await backend
      .from('mls_key_packages')
      .update({ is_consumed: true })
      .eq('user_device_id', client.devicePk)
      .eq('is_consumed', false);
    if (error) throw asError(error);
    freshIdentitiesInvalidated.add(client.clientId);
  }
  const { data: available, error: selectError } = await backend
    .from('mls_key_packages')
    .select('id')
    .eq('user_device_id', client.devicePk)
    .eq('is_consumed', false)
    .limit(1);
  if (selectError) throw asError(selectError);
  if (available && available.length > 0) return client;

  console.info('[MLS] Publishing fresh key package for', userId);
  const engine = deps.engine();
  const keyPackage = await engine.createKeyPackage({ clientId: client.clientId });
  client.state = await saveClientState(userId, client.clientId);
  const { error: insertError } = await backend.from('mls_key_packages').insert({
    user_device_id: client.devicePk,
    cipher_suite: keyPackage.ciphersuite,
    credential_identity: keyPackage.credentialIdentity,
    key_package: keyPackage.keyPackage,
  });
  if (insertError) throw asError(insertError);
  return client;
}

// ---- Clearing -------------------------------------------------------------------------------------

/** Deletes the device client record (and the identifier unless kept) and the user's local MLS rows. */
export async function clearLocalMlsDeviceState(userId: string, options: ClearLocalMlsOptions = {}): Promise<void> {
  const vault = deps.vault(userId);
  await vault.delete(VAULT_CLIENT_ID);
  await vault.delete(VAULT_IDENTITY);
  await vault.delete(VAULT_CLIENT_STATE);
  if (!options.preserveDeviceId) await vault.delete(VAULT_DEVICE_ID);
  await new LocalGroupStore(userId).deleteAllGroupStates();
  await new LocalMessageStore(userId).deleteAllMessages();
  await forgetDeviceClient(userId);
}

/** Forgets what this run holds in memory for the user; stored state stays. */
export async function clearAllLocalMlsInMemoryState(userId: string): Promise<void> {
  await forgetDeviceClient(userId);
  await clearChannelRuntimeState(userId);
}

export async function clearAllLocalMlsRuntimeState(userId: string, options: ClearLocalMlsOptions = {}): Promise<void> {
  await clearLocalMlsDeviceState(userId, options);
  await clearChannelRuntimeState(userId);
}
