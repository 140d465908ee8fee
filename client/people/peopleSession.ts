// The signed-in shell's people feeds: friend lists loaded at start and on focus, "home_friendships"
// reloading them on any friendship change, and "user_updates" carrying changed user rows to every place
// that shows that user.

import { useEffect } from 'react';
import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import { applySenderProfile } from '../messages/channelMessaging';
import { getMessagingState, setMessagingState } from '../messages/messageStore';
import type { CurrentUser } from '../runtime/shellUser';
import { getShellData, setShellData } from '../shell/shellData';
import { mergeUserRow, pickPublic, type UserProfile } from './friendsModel';
import { fetchFriends, getFriendsState, mergeFriendUserRow, reloadAllFriends, resetFriends, searchIFriends, subscribeFriends } from './friendsService';
import { configureInviteFriends } from '../servers/InviteFriendsDialog';
import { sendServerInviteMessage } from '../dm/inviteMessage';
import { presenceChosenElsewhere } from './presence';
import { lastWrittenOwnPresence, noteWrittenPresence, writePresence } from './presenceSession';
import { mergeViewedUser } from './viewedUser';
import { mergeUserActionMenuTarget } from './UserActionMenu';

export interface OwnUserSink {
  getCurrentUser: () => CurrentUser | null;
  /** The shown own presence (at entry: the presence the row held before the shell marked it online). */
  getPresence: () => string;
  setCurrentUser: (user: CurrentUser) => void;
  setPresence: (presence: string) => void;
}

/** Merges another user's changed public row everywhere it is held. */
export function mergeOtherUserRow(row: UserProfile): void {
  mergeFriendUserRow(row);
  mergeViewedUser(row);
  mergeUserActionMenuTarget(row);
  const shell = getShellData();
  const conversations = mergeUserRow(shell.conversations, row);
  const known = shell.users[row.auth_id];
  if (conversations !== shell.conversations || known) {
    setShellData({
      conversations,
      users: known ? { ...shell.users, [row.auth_id]: { ...known, ...pickPublic(row) } } : shell.users,
    });
  }
  applySenderProfile(row.auth_id, {
    username: (row.username as string | null) ?? 'unknown',
    display_name: (row.display_name as string | null) ?? null,
    avatar_url: (row.avatar_url as string | null) ?? null,
  });
}

/** The user's own row changed (here or on another device). */
export function mergeOwnUserRow(row: Record<string, unknown>, sink: OwnUserSink, old: Record<string, unknown> | undefined, since: number): void {
  const current = sink.getCurrentUser();
  if (!current) return;
  sink.setCurrentUser({ ...current, ...row, id: current.id } as CurrentUser);
  if (presenceChosenElsewhere(old, row, lastWrittenOwnPresence(), since)) {
    noteWrittenPresence(row.presence);
    sink.setPresence(row.presence);
  }
  const profile = getMessagingState().userProfile;
  if (profile) {
    setMessagingState({
      userProfile: {
        username: (row.username as string | null) ?? profile.username,
        display_name: (row.display_name as string | null) ?? null,
        avatar_url: (row.avatar_url as string | null) ?? null,
      },
    });
  }
  applySenderProfile(current.id, {
    username: (row.username as string | null) ?? 'unknown',
    display_name: (row.display_name as string | null) ?? null,
    avatar_url: (row.avatar_url as string | null) ?? null,
  });
}

type Payload = { new?: Record<string, unknown>; old?: Record<string, unknown> };

function isUserRow(row: unknown): row is UserProfile {
  return !!row && typeof row === 'object' && typeof (row as { auth_id?: unknown }).auth_id === 'string';
}

/** Starts "home_friendships" and "user_updates"; returns the stop function. */
export function subscribePeopleFeeds(client: SupabaseClient, userId: string, sink: OwnUserSink): () => void {
  const channels: RealtimeChannel[] = [];
  const since = Date.now();
  channels.push(
    client
      .channel('home_friendships')
      .on('postgres_changes' as never, { event: '*', schema: 'public', table: 'friendships' } as never, () => {
        void reloadAllFriends();
        if (getFriendsState().iFriendsSearch.trim()) void searchIFriends();
      })
      .subscribe(),
  );
  const onUserRow = (payload: Payload) => {
    try {
      const row = payload.new;
      if (!isUserRow(row)) return;
      if (row.auth_id === userId) mergeOwnUserRow(row, sink, payload.old, since);
      else mergeOtherUserRow(row);
    } catch (error) {
      console.warn('[People] Failed to apply a user update', error);
    }
  };
  channels.push(
    client
      .channel('user_updates')
      // The own row, whole (it is readable by its owner only).
      .on('postgres_changes' as never, { event: 'UPDATE', schema: 'public', table: 'users', filter: `auth_id=eq.${userId}` } as never, onUserRow)
      // Other users' public columns.
      .on('postgres_changes' as never, { event: 'UPDATE', schema: 'public', table: 'public_profiles' } as never, (payload: Payload) => {
        if (isUserRow(payload.new) && payload.new.auth_id !== userId) onUserRow(payload);
      })
      .subscribe(),
  );
  return () => {
    for (const channel of channels) void client.removeChannel(channel);
  };
}

/** The people side of the signed-in shell, mounted once by the signed-in group. */
export function usePeopleSession(user: CurrentUser | null, sink: OwnUserSink): void {
  const userId = user?.id ?? null;
  useEffect(() => {
    if (!userId) return;
    resetFriends(userId);
    void reloadAllFriends();
    // A user who was invisible when the last session ended without signing out stays invisible: the entry
    // marked the row online, so the choice is written back at once rather than shown to others as online.
    if (sink.getPresence() === 'invisible') void writePresence(userId, 'invisible');
    // The pending count feeds the friends badges.
    const stopBadge = subscribeFriends(() => {
      const count = getFriendsState().pendingCount;
      if (getShellData().incomingFriendRequests !== count) setShellData({ incomingFriendRequests: count });
    });
    let stopFeeds: (() => void) | null = null;
    let active = true;
    void loadBackend().then((client) => {
      if (active) stopFeeds = subscribePeopleFeeds(client, userId, sink);
    });
    // The server menu's invite dialog lists the friends.
    configureInviteFriends({
      loadFriends: async () => {
        await fetchFriends();
        return getFriendsState().friends;
      },
      invite: (friend, server) => sendServerInviteMessage(userId, friend.auth_id, server),
    });
    const onFocus = () => void reloadAllFriends();
    window.addEventListener('focus', onFocus);
    return () => {
      active = false;
      stopBadge();
      stopFeeds?.();
      window.removeEventListener('focus', onFocus);
      configureInviteFriends({ loadFriends: async () => [] });
      resetFriends(null);
    };
    // The sink reads the latest state through its getters.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [userId]);
}
