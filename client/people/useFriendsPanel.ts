// The friends screen's service: the friends service under the screen's names, the tab, and (when used
// outside the shell) its own load of the user and its own friendship feed.

import { useCallback, useEffect, useState } from 'react';
import { loadBackend } from '../backend/loadBackend';
import type { CurrentUser } from '../runtime/shellUser';
import {
  configureFriends,
  fetchIFriendsBlocked,
  fetchIFriendsList,
  fetchIFriendsPending,
  fetchPendingCount,
  getFriendsState,
  iAcceptRequest,
  iBlockUser,
  iDeclineRequest,
  iRemoveFriend,
  iSendFriendRequest,
  iUnblockUser,
  resetFriends,
  searchIFriends,
  setFriendsState,
  useFriendships,
  type Alert,
  type FriendsTab,
} from './friendsService';

export interface FriendsPanelOptions {
  showAlert?: Alert;
  initialTab?: FriendsTab;
  currentUserRef?: { current: CurrentUser | null };
  subscribeRealtime?: boolean;
}

export function refreshPanel(): Promise<unknown> {
  return Promise.all([fetchIFriendsList(), fetchIFriendsPending(), fetchIFriendsBlocked()]);
}

export function useFriendsPanel({ showAlert, initialTab = 'friends', currentUserRef, subscribeRealtime }: FriendsPanelOptions = {}) {
  const state = useFriendships();
  const given = currentUserRef?.current ?? null;
  const [ownUserId, setOwnUserId] = useState<string | null>(null);
  const realtime = subscribeRealtime ?? !given;

  useEffect(() => {
    if (showAlert) configureFriends({ alert: showAlert });
  }, [showAlert]);

  useEffect(() => {
    setFriendsState({ iFriendsTab: initialTab });
  }, [initialTab]);

  // Without a given user: the signed-in user and that user's row.
  useEffect(() => {
    if (given) return;
    let active = true;
    void loadBackend().then(async (client) => {
      const { data } = await client.auth.getUser();
      const id = data.user?.id ?? null;
      if (!active || !id) return;
      await client.from('users').select('*').eq('auth_id', id).single();
      if (!active) return;
      if (getFriendsState().userId !== id) resetFriends(id);
      setOwnUserId(id);
    });
    return () => {
      active = false;
    };
  }, [given]);

  const uid = given?.id ?? ownUserId ?? state.userId;

  useEffect(() => {
    if (!realtime || !uid) return;
    let stop: (() => void) | null = null;
    let active = true;
    void refreshPanel();
    void fetchPendingCount();
    void loadBackend().then((client) => {
      if (!active) return;
      const channel = client
        .channel(`friendships_realtime_${uid}`)
        .on('postgres_changes' as never, { event: '*', schema: 'public', table: 'friendships' } as never, () => void refreshPanel())
        .subscribe();
      stop = () => void client.removeChannel(channel);
    });
    return () => {
      active = false;
      stop?.();
    };
  }, [realtime, uid]);

  const setTab = useCallback((tab: FriendsTab) => setFriendsState({ iFriendsTab: tab }), []);
  const setSearchQuery = useCallback((text: string) => {
    setFriendsState({ iFriendsSearch: text, ...(text.trim() ? {} : { iFriendsResults: [] }) });
  }, []);

  return {
    uid,
    tab: state.iFriendsTab,
    setTab,
    panelFriends: state.iFriendsList,
    pending: state.iFriendsPending,
    blocked: state.iFriendsBlocked,
    pendingCount: state.pendingCount,
    searchQuery: state.iFriendsSearch,
    setSearchQuery,
    results: state.iFriendsResults,
    searching: state.iFriendsSearching,
    onSearch: () => searchIFriends(),
    onSendFriendRequest: iSendFriendRequest,
    onAcceptRequest: iAcceptRequest,
    onDeclineRequest: iDeclineRequest,
    onBlockUser: iBlockUser,
    onUnblockUser: iUnblockUser,
    onRemoveFriend: iRemoveFriend,
    refreshPanel,
  };
}
