// Channels of the selected server: loading the accessible list (and preparing each usable channel for
// encryption), creating from the shell dialog or the route screen, and the settings editor's save and delete.

import { useSyncExternalStore } from 'react';
import type { SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import { toBackendError } from '../backend/errors';
import { prepareChannelForMls } from '../crypto/channelMls';
import { dialogs } from '../runtime/dialogs';
import { setShellData } from '../shell/shellData';
import {
  canCreateChannels,
  channelIsAccessible,
  nextChannelPosition,
  normalizeChannelType,
  routeScreenChannelName,
  settingsEditorChannelName,
  shellDialogChannelName,
  type ChannelRecord,
  type ChannelType,
} from './channelModel';
import { accountScopeGuard, onAccountScopeEnd } from '../runtime/accountScope';

type Id = string | number;

export interface ChannelsState {
  serverId: string | null;
  channels: ChannelRecord[];
  /** The user's normalised base role in the selected server, and when they joined it. */
  role: string | null;
  joinedAt: string | null;
}

let state: ChannelsState = { serverId: null, channels: [], role: null, joinedAt: null };
const listeners = new Set<() => void>();
/** Told whenever the list changes through the settings editor, so other views reload. */
const changeListeners = new Set<(serverId: string) => void>();

function setState(patch: Partial<ChannelsState>) {
  state = { ...state, ...patch };
  if (patch.channels) {
    setShellData({
      channels: state.channels.map((c) => ({ id: c.id, name: c.name, type: normalizeChannelType(c.type), server_id: c.server_id })),
    });
  }
  for (const listener of listeners) listener();
}

export function getChannelsState(): ChannelsState {
  return state;
}

export function useChannelsState(): ChannelsState {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    getChannelsState,
    getChannelsState,
  );
}

/** Told after every successful load of a server's channel list (message preloading listens here). */
const loadListeners = new Set<(serverId: string, channels: ChannelRecord[]) => void>();

export function onChannelListLoaded(listener: (serverId: string, channels: ChannelRecord[]) => void): () => void {
  loadListeners.add(listener);
  return () => loadListeners.delete(listener);
}

export function onChannelsChanged(listener: (serverId: string) => void): () => void {
  changeListeners.add(listener);
  return () => changeListeners.delete(listener);
}

export function notifyChannelsChanged(serverId: Id): void {
  for (const listener of changeListeners) listener(String(serverId));
}

export function resetChannelsState(): void {
  state = { serverId: null, channels: [], role: null, joinedAt: null };
  setShellData({ channels: [] });
  for (const listener of listeners) listener();
}

/** Base roles as stored; "moderator" is the long form of "mod". */
export function normalizeServerRole(role: unknown): string | null {
  if (typeof role !== 'string' || !role.trim()) return null;
  const value = role.trim().toLowerCase();
  return value === 'moderator' ? 'mod' : value;
}

function mlsLog(text: string, details?: unknown) {
  console.warn(`[MLS] ${text}`, details ?? '');
}

/** Prepares every usable channel for encryption, all at once; individual failures are ignored. */
export function prepareChannelsForMls(userId: string, serverId: Id, channels: ReadonlyArray<ChannelRecord>): Promise<void> {
  return Promise.all(
    channels
      .filter(channelIsAccessible)
      .map((channel) => prepareChannelForMls({ userId, serverId, channelId: channel.id }).catch(() => null)),
  ).then(
    () => undefined,
    (error) => mlsLog('Server-wide MLS channel preparation skipped', error),
  );
}

/** Selecting a channel or opening its screen prepares it again. */
export function prepareSelectedChannelForMls(userId: string, serverId: Id, channelId: Id): void {
  void prepareChannelForMls({ userId, serverId, channelId }).catch((error) => mlsLog('Channel MLS preparation skipped', error));
}

/**
 * Shows `serverId`'s list: a switch to another server starts from an empty list, so one server's channels are
 * never shown under another.
 */
function showServer(serverId: string) {
  if (state.serverId !== serverId) setState({ serverId, channels: [], role: null, joinedAt: null });
}

/** Loads the channels the user may see in the server and updates the shell; answers the list. */
export async function fetchChannels(serverId: Id, options: { client?: SupabaseClient } = {}): Promise<ChannelRecord[]> {
  const server = String(serverId);
  showServer(server);
  // A load answers for its own server and account: once the user has moved on to another one, it changes nothing.
  const scope = accountScopeGuard();
  const stillShown = () => state.serverId === server && scope();
  const client = options.client ?? (await loadBackend());
  // The signed-in user's id comes from the stored session (no request); membership and channels load together.
  const { data: sessionData } = await client.auth.getSession();
  const userId = sessionData?.session?.user?.id ?? null;
  const [membership, listed] = await Promise.all([
    userId
      ? client
          .from('server_members')
          .select('created_at, role')
          .eq('server_id', Number(serverId))
          .eq('user_id', userId)
          .limit(1)
          .maybeSingle()
      : null,
    client.rpc('get_accessible_server_channels', { p_server_id: Number(serverId) }),
  ]);
  if (membership) {
    if (!membership.error && stillShown()) {
      const row = membership.data as { created_at?: string; role?: string } | null;
      setState({ role: normalizeServerRole(row?.role), joinedAt: row?.created_at ?? null });
    }
  } else if (stillShown()) {
    setState({ role: null, joinedAt: null });
  }
  const { data, error } = listed;
  if (error || !Array.isArray(data)) {
    console.warn('[Channels] Failed to load channels', error?.message ?? 'no list');
    return [];
  }
  const channels = data as ChannelRecord[];
  if (!scope()) return [];
  if (stillShown()) setState({ channels });
  if (channels.length === 0) return [];
  if (userId) void prepareChannelsForMls(userId, serverId, channels);
  for (const listener of loadListeners) {
    try {
      listener(server, channels);
    } catch (error) {
      console.warn('[Channels] Channel list listener failed', error);
    }
  }
  return channels;
}

export interface CreateChannelDialogInput {
  serverId: Id | null;
  name: string;
  type: ChannelType;
  isPrivate: boolean;
}

/**
 * Submits the shell's create-channel dialog. Answers the created channel (null when nothing was created);
 * alerts explain refusals and failures.
 */
export async function handleCreateChannel(
  input: CreateChannelDialogInput,
  options: { client?: SupabaseClient } = {},
): Promise<ChannelRecord | null> {
  if (input.serverId == null || input.serverId === '') return null;
  const name = shellDialogChannelName(input.name);
  if (!name) {
    dialogs.showAlert('Channel name required', 'Enter a channel name to continue.');
    return null;
  }
  if (input.isPrivate) {
    dialogs.showAlert('Private channels coming soon', "Private channel permissions aren't wired up yet.");
    return null;
  }
  const client = options.client ?? (await loadBackend());
  const { data, error } = await client.rpc('manage_server_channel', {
    p_server_id: Number(input.serverId),
    p_name: name,
    p_type: input.type,
    p_position: nextChannelPosition(state.channels, input.type),
    p_tier_id: null,
    p_channel_id: null,
  });
  if (error) {
    dialogs.showAlert("Couldn't create channel", toBackendError(error).message);
    return null;
  }
  await fetchChannels(input.serverId, { client });
  const created = (Array.isArray(data) ? data[0] : data) as ChannelRecord | null;
  return created ?? null;
}

/** The route screen's creation: a text channel with the route's name rule. Answers true when created. */
export async function createChannelFromRoute(serverId: Id, typedName: string, options: { client?: SupabaseClient } = {}): Promise<boolean> {
  if (!typedName.trim()) {
    dialogs.showAlert('Error', 'Channel name is required');
    return false;
  }
  const client = options.client ?? (await loadBackend());
  const { error } = await client.from('channels').insert({ name: routeScreenChannelName(typedName), server_id: Number(serverId), type: 'text' });
  if (error) {
    dialogs.showAlert('Error', toBackendError(error).message);
    return false;
  }
  return true;
}

/** The settings list: every channel of the server in display order. */
export async function listServerChannelsForSettings(serverId: Id, options: { client?: SupabaseClient } = {}): Promise<ChannelRecord[]> {
  const client = options.client ?? (await loadBackend());
  const { data, error } = await client
    .from('channels')
    .select('id, server_id, name, type, position, created_at, tier_id')
    .eq('server_id', Number(serverId))
    .order('position', { ascending: true })
    .order('created_at', { ascending: true });
  if (error) throw Object.assign(new Error(error.message), { code: error.code });
  return (data ?? []) as ChannelRecord[];
}

export interface SaveChannelInput {
  serverId: Id;
  channelId: Id | null;
  name: string;
  type: ChannelType;
  tierId: Id | null;
  /** The edited channel's own position; a new channel goes after the others of its type. */
  position?: number | null;
  existing: ReadonlyArray<ChannelRecord>;
}

/** Save of the settings editor. Answers true when saved; the shell is told to reload. */
export async function saveChannelFromSettings(input: SaveChannelInput, options: { client?: SupabaseClient } = {}): Promise<boolean> {
  const name = settingsEditorChannelName(input.name);
  if (!name) {
    dialogs.showAlert('Error', 'Channel name required.');
    return false;
  }
  const position = input.channelId != null ? (input.position ?? 0) : nextChannelPosition(input.existing, input.type);
  const client = options.client ?? (await loadBackend());
  const { error } = await client.rpc('manage_server_channel', {
    p_server_id: Number(input.serverId),
    p_name: name,
    p_type: input.type,
    p_position: position,
    p_tier_id: input.tierId == null ? null : Number(input.tierId),
    p_channel_id: input.channelId == null ? null : Number(input.channelId),
  });
  if (error) {
    dialogs.showAlert('Error', toBackendError(error).message);
    return false;
  }
  notifyChannelsChanged(input.serverId);
  return true;
}

/** Delete from the settings list, after confirmation. Answers true when deleted. */
export async function deleteChannelFromSettings(
  serverId: Id,
  channel: { id: Id; name: string },
  options: { client?: SupabaseClient; confirmed?: boolean } = {},
): Promise<boolean> {
  const confirmed = options.confirmed ?? dialogs.confirm('Delete Channel', `Delete #${channel.name}?`);
  if (!confirmed) return false;
  const client = options.client ?? (await loadBackend());
  const { data, error } = await client.from('channels').delete().eq('id', Number(channel.id)).select('id');
  if (error) {
    dialogs.showAlert('Error', toBackendError(error).message);
    return false;
  }
  if (!Array.isArray(data) || data.length === 0) {
    // Row-level security hides a refused delete as zero rows; say so instead of reporting success.
    dialogs.showAlert('Error', 'You do not have permission to delete this channel.');
    return false;
  }
  notifyChannelsChanged(serverId);
  return true;
}

onAccountScopeEnd(() => {
  resetChannelsState();
  settingsTarget = null;
});

/** "Edit Channel" in the channel row's menu: owners and admins, on a channel of the loaded list. */
export function canEditListedChannel(channelId: string): boolean {
  return canCreateChannels(state.role) && state.channels.some((channel) => String(channel.id) === channelId);
}

export { canCreateChannels };

/** The channel the settings' Channels section should open on (set by "Edit Channel"). */
let settingsTarget: { serverId: string; channelId: string } | null = null;

export function requestChannelSettings(serverId: Id, channelId: Id): void {
  settingsTarget = { serverId: String(serverId), channelId: String(channelId) };
}

/** Takes the requested channel for this server, once. */
export function takeChannelSettingsTarget(serverId: Id): string | null {
  if (!settingsTarget || settingsTarget.serverId !== String(serverId)) return null;
  const { channelId } = settingsTarget;
  settingsTarget = null;
  return channelId;
}
