// The friends service: the user's friends, pending requests, blocks and search results, and every action
// on the friendships table. One store per page; screens read it through `useFriendships`.

import { useSyncExternalStore } from 'react';
import type { SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import { showAlert as themedAlert } from '../runtime/dialogs';
import {
  FRIEND_PROFILE_COLUMNS,
  mergeUserRow,
  otherUserId,
  toPendingEntries,
  type BlockedEntry,
  type FriendshipRow,
  type PendingEntry,
  type SearchResult,
  type UserProfile,
} from './friendsModel';
import { accountScopeGuard, onAccountScopeEnd } from '../runtime/accountScope';

export type FriendsTab = 'online' | 'friends' | 'pending' | 'blocked' | 'add';

export interface FriendsState {
  userId: string | null;
  friends: UserProfile[];
  iFriendsList: UserProfile[];
  iFriendsPending: PendingEntry[];
  iFriendsBlocked: BlockedEntry[];
  iFriendsResults: SearchResult[];
  pendingCount: number;
  iFriendsTab: FriendsTab;
  iFriendsSearch: string;
  iFriendsSearching: boolean;
}

const INITIAL: FriendsState = {
  userId: null,
  friends: [],
  iFriendsList: [],
  iFriendsPending: [],
  iFriendsBlocked: [],
  iFriendsResults: [],
  pendingCount: 0,
  iFriendsTab: 'friends',
  iFriendsSearch: '',
  iFriendsSearching: false,
};

let state: FriendsState = INITIAL;
const listeners = new Set<() => void>();

export function getFriendsState(): FriendsState {
  return state;
}

export function setFriendsState(patch: Partial<FriendsState>): void {
  state = { ...state, ...patch };
  for (const listener of listeners) listener();
}

export function subscribeFriends(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Forgets everything (sign-out, user change); nothing is kept between sessions. */
export function resetFriends(userId: string | null = null): void {
  state = { ...INITIAL, userId };
  for (const listener of listeners) listener();
}

onAccountScopeEnd(() => resetFriends(null));

export type Alert = (title: string, message: string) => void;

let deps: { backend: () => Promise<SupabaseClient>; alert: Alert } = { backend: loadBackend, alert: themedAlert };

export function configureFriends(overrides: Partial<typeof deps>): void {
  deps = { ...deps, ...overrides };
}

interface BackendError {
  message?: string;
  code?: string;
}

const errorText = (error: unknown): string => (error as BackendError | null)?.message || 'Something went wrong.';

// Each list keeps only the answer of its latest load.
const seq: Record<string, number> = {};
async function load<T>(key: string, run: (client: SupabaseClient, userId: string) => Promise<T | undefined>, apply: (value: T) => void): Promise<void> {
  const userId = state.userId;
  if (!userId) return;
  const mine = (seq[key] = (seq[key] ?? 0) + 1);
  const current = accountScopeGuard();
  try {
    const value = await run(await deps.backend(), userId);
    // Read failures leave the list as it was; an answer for an account no longer shown is dropped.
    if (value === undefined || mine !== seq[key] || state.userId !== userId || !current()) return;
    apply(value);
  } catch (error) {
    console.warn(`[Friends] Failed to load ${key}`, error);
  }
}

async function profilesOf(client: SupabaseClient, ids: readonly string[]): Promise<Map<string, UserProfile> | undefined> {
  const unique = [...new Set(ids)];
  if (unique.length === 0) return new Map();
  const { data, error } = await client.from('user_profiles').select(FRIEND_PROFILE_COLUMNS).in('auth_id', unique);
  if (error) return undefined;
  return new Map(((data ?? []) as UserProfile[]).map((profile) => [profile.auth_id, profile]));
}

async function acceptedFriends(client: SupabaseClient, userId: string): Promise<UserProfile[] | undefined> {
  const { data, error } = await client
    .from('friendships')
    .select('*')
    .eq('status', 'accepted')
    .or(`requester_id.eq.${userId},recipient_id.eq.${userId}`);
  if (error) return undefined;
  const ids = ((data ?? []) as FriendshipRow[]).map((row) => otherUserId(row, userId));
  const profiles = await profilesOf(client, ids);
  if (!profiles) return undefined;
  return ids.map((id) => profiles.get(id)).filter((p): p is UserProfile => !!p);
}

export const fetchFriends = () => load('friends', acceptedFriends, (friends) => setFriendsState({ friends }));
export const fetchIFriendsList = () => load('iFriendsList', acceptedFriends, (iFriendsList) => setFriendsState({ iFriendsList }));

export const fetchPendingCount = () =>
  load(
    'pendingCount',
    async (client, userId) => {
      const { count, error } = await client
        .from('friendships')
        .select('*', { count: 'exact', head: true })
        .eq('status', 'pending')
        .eq('recipient_id', userId);
      return error ? undefined : (count ?? 0);
    },
    (pendingCount) => setFriendsState({ pendingCount }),
  );

export const fetchIFriendsPending = () =>
  load(
    'iFriendsPending',
    async (client, userId) => {
      const { data, error } = await client
        .from('friendships')
        .select('*')
        .eq('status', 'pending')
        .or(`requester_id.eq.${userId},recipient_id.eq.${userId}`);
      if (error) return undefined;
      const rows = (data ?? []) as FriendshipRow[];
      const profiles = await profilesOf(client, rows.map((row) => otherUserId(row, userId)));
      return profiles ? toPendingEntries(rows, userId, profiles) : undefined;
    },
    (iFriendsPending) => setFriendsState({ iFriendsPending }),
  );

export const fetchIFriendsBlocked = () =>
  load(
    'iFriendsBlocked',
    async (client, userId) => {
      const { data, error } = await client.from('friendships').select('*').eq('status', 'blocked').eq('requester_id', userId);
      if (error) return undefined;
      const rows = (data ?? []) as FriendshipRow[];
      const profiles = await profilesOf(client, rows.map((row) => row.recipient_id));
      if (!profiles) return undefined;
      return rows.flatMap((row) => {
        const profile = profiles.get(row.recipient_id);
        return profile ? [{ ...profile, friendshipId: row.id }] : [];
      });
    },
    (iFriendsBlocked) => setFriendsState({ iFriendsBlocked }),
  );

/** Every row between the user and anybody (search results and the user menu). */
export async function fetchMyFriendshipRows(client: SupabaseClient, userId: string): Promise<FriendshipRow[] | undefined> {
  const { data, error } = await client.from('friendships').select('*').or(`requester_id.eq.${userId},recipient_id.eq.${userId}`);
  return error ? undefined : ((data ?? []) as FriendshipRow[]);
}

export async function searchIFriends(text: string = state.iFriendsSearch): Promise<void> {
  if (!text.trim() || !state.userId) return;
  setFriendsState({ iFriendsSearching: true });
  try {
    await load(
      'iFriendsResults',
      async (client, userId) => {
        // Usernames match as a literal substring; an e-mail address matches only whole.
        const { data, error } = await client.rpc('search_user_profiles', { p_query: text.trim().toLowerCase() });
        if (error) return undefined;
        const rows = await fetchMyFriendshipRows(client, userId);
        if (!rows) return undefined;
        return ((data ?? []) as UserProfile[]).map((profile) => ({
          ...profile,
          friendship: rows.find((row) => otherUserId(row, userId) === profile.auth_id) ?? null,
        }));
      },
      (iFriendsResults) => setFriendsState({ iFriendsResults }),
    );
  } finally {
    setFriendsState({ iFriendsSearching: false });
  }
}

const reloadAfter = {
  send: () => Promise.all([searchIFriends(), fetchIFriendsPending(), fetchPendingCount()]),
  accept: () => Promise.all([fetchFriends(), fetchIFriendsList(), fetchIFriendsPending(), fetchPendingCount(), refreshResults()]),
  decline: () => Promise.all([fetchIFriendsPending(), fetchPendingCount(), refreshResults()]),
  block: () => Promise.all([fetchFriends(), fetchIFriendsList(), fetchIFriendsPending(), fetchIFriendsBlocked(), fetchPendingCount(), refreshResults()]),
  unblock: () => Promise.all([fetchIFriendsBlocked(), refreshResults()]),
  remove: () => Promise.all([fetchFriends(), fetchIFriendsList(), refreshResults()]),
};

function refreshResults(): Promise<void> {
  return state.iFriendsSearch.trim() ? searchIFriends() : Promise.resolve();
}

/** Reloads everything the friends views show (the shell's "home_friendships" feed and focus). */
export function reloadAllFriends(): Promise<unknown> {
  return Promise.all([fetchFriends(), fetchIFriendsList(), fetchPendingCount(), fetchIFriendsPending(), fetchIFriendsBlocked()]);
}

async function act(run: (client: SupabaseClient, userId: string) => PromiseLike<{ error: unknown }>): Promise<{ ok: boolean; error?: BackendError }> {
  const userId = state.userId;
  if (!userId) return { ok: false };
  try {
    const { error } = await run(await deps.backend(), userId);
    if (error) return { ok: false, error: error as BackendError };
    return { ok: true };
  } catch (error) {
    return { ok: false, error: { message: errorText(error) } };
  }
}

/** Sends a friend request; the two callers word the duplicate and success alerts differently. */
export async function sendFriendRequest(targetId: string): Promise<{ ok: boolean; error?: BackendError }> {
  return act((client, userId) => client.from('friendships').insert({ requester_id: userId, recipient_id: targetId, status: 'pending' }));
}

export async function iSendFriendRequest(targetId: string): Promise<boolean> {
  const result = await sendFriendRequest(targetId);
  if (!result.ok) {
    if (result.error?.code === '23505') deps.alert('Error', 'Friend request already exists.');
    else deps.alert('Error', errorText(result.error));
    return false;
  }
  deps.alert('Sent', 'Friend request sent!');
  await reloadAfter.send();
  return true;
}

async function withAlert(result: Promise<{ ok: boolean; error?: BackendError }>, reload: () => Promise<unknown>): Promise<boolean> {
  const { ok, error } = await result;
  if (!ok) {
    deps.alert('Error', errorText(error));
    return false;
  }
  await reload();
  return true;
}

export const iAcceptRequest = (friendshipId: FriendshipRow['id']) =>
  withAlert(
    act((client) => client.from('friendships').update({ status: 'accepted', updated_at: new Date().toISOString() }).eq('id', friendshipId)),
    reloadAfter.accept,
  );

export const iDeclineRequest = (friendshipId: FriendshipRow['id']) =>
  withAlert(act((client) => client.from('friendships').delete().eq('id', friendshipId)), reloadAfter.decline);

const pairFilter = (userId: string, otherId: string) =>
  `and(requester_id.eq.${userId},recipient_id.eq.${otherId}),and(requester_id.eq.${otherId},recipient_id.eq.${userId})`;

/** Deletes every row between the user and `otherId`. */
export const removeAllBetween = (otherId: string) => act((client, userId) => client.from('friendships').delete().or(pairFilter(userId, otherId)));

/** Every row between the two users removed, then the block row. */
export async function blockUser(targetId: string): Promise<{ ok: boolean; error?: BackendError }> {
  const removed = await removeAllBetween(targetId);
  if (!removed.ok) return removed;
  return act((client, userId) => client.from('friendships').insert({ requester_id: userId, recipient_id: targetId, status: 'blocked' }));
}

export const iBlockUser = (targetId: string) => withAlert(blockUser(targetId), reloadAfter.block);

export const iUnblockUser = (friendshipId: FriendshipRow['id']) =>
  withAlert(act((client) => client.from('friendships').delete().eq('id', friendshipId)), reloadAfter.unblock);

export const iRemoveFriend = (targetId: string) => withAlert(removeAllBetween(targetId), reloadAfter.remove);

/** Another user's changed public row reaches every list that shows them. */
export function mergeFriendUserRow(row: UserProfile): void {
  const patch: Partial<FriendsState> = {};
  const friends = mergeUserRow(state.friends, row);
  if (friends !== state.friends) patch.friends = friends;
  const list = mergeUserRow(state.iFriendsList, row);
  if (list !== state.iFriendsList) patch.iFriendsList = list;
  const blocked = mergeUserRow(state.iFriendsBlocked, row);
  if (blocked !== state.iFriendsBlocked) patch.iFriendsBlocked = blocked;
  const results = mergeUserRow(state.iFriendsResults, row);
  if (results !== state.iFriendsResults) patch.iFriendsResults = results;
  if (state.iFriendsPending.some((entry) => entry.otherUser?.auth_id === row.auth_id)) {
    patch.iFriendsPending = state.iFriendsPending.map((entry) =>
      entry.otherUser?.auth_id === row.auth_id ? { ...entry, otherUser: mergeUserRow([entry.otherUser], row)[0] } : entry,
    );
  }
  if (Object.keys(patch).length) setFriendsState(patch);
}

export function useFriendships(): FriendsState {
  return useSyncExternalStore(subscribeFriends, getFriendsState, getFriendsState);
}
