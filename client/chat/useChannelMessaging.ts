// Glue between the shell and the messaging services: the signed-in user's session (profile, unread counts and
// their live trackers, refresh on focus), and the selected channel of the shell's place.

import { useEffect, useSyncExternalStore } from 'react';
import { loadBackend } from '../backend/loadBackend';
import { onChannelListLoaded, useChannelsState } from '../channels/channelService';
import type { CurrentUser } from '../runtime/shellUser';
import { useShellData } from '../shell/shellData';
import type { ShellPlace } from '../shell/useShellPlace';
import {
  clearChannelSelection,
  prefetchChannelMessages,
  preloadVisibleChannels,
  resetChannelMessaging,
  selectChannel,
} from '../messages/channelMessaging';
import { loadCanManageMessages } from '../messages/messageActions';
import { getMessagingState, resetMessagingState, setMessagingState, subscribeMessaging } from '../messages/messageStore';
import { fetchAllUnreadCounts, stopUnreadSubscriptions, subscribeUnreadUpdates } from '../messages/unreadState';
import { onAccountScopeEnd } from '../runtime/accountScope';

function logUnread(error: unknown) {
  console.warn('[Messages] Failed to load channel unread counts', error);
}

/** Once per signed-in user: profile, "unread_tracker", counts after every server list load and on focus. */
export function useMessagingSession(user: CurrentUser | null): void {
  const userId = user?.id ?? null;
  const { servers } = useShellData();

  useEffect(() => {
    if (!userId) return;
    resetMessagingState();
    setMessagingState({ userId });
    let active = true;
    void (async () => {
      const client = await loadBackend();
      const { data } = await client.from('users').select('username, display_name, avatar_url').eq('auth_id', userId).maybeSingle();
      if (active && data) setMessagingState({ userProfile: data as never });
    })();
    void subscribeUnreadUpdates(userId);
    const stopPreload = onChannelListLoaded((serverId, channels) => void preloadVisibleChannels(serverId, channels));
    const onFocus = () => void fetchAllUnreadCounts().catch(logUnread);
    window.addEventListener('focus', onFocus);
    return () => {
      active = false;
      stopPreload();
      window.removeEventListener('focus', onFocus);
      void stopUnreadSubscriptions();
      resetChannelMessaging();
    };
  }, [userId]);

  const serverKey = servers.map((s) => String(s.id)).join(',');
  useEffect(() => {
    if (!userId) return;
    void fetchAllUnreadCounts().catch(logUnread);
  }, [userId, serverKey]);
}

const forwardEncryption = new Map<string, Promise<boolean>>();
onAccountScopeEnd(() => forwardEncryption.clear());

function serverForwardEncryption(serverId: string): Promise<boolean> {
  let found = forwardEncryption.get(serverId);
  if (!found) {
    found = loadBackend()
      .then((client) => client.from('servers').select('forward_encryption').eq('id', Number(serverId)).maybeSingle())
      .then(({ data }) => (data as { forward_encryption?: boolean } | null)?.forward_encryption === true)
      .catch(() => false);
    forwardEncryption.set(serverId, found);
  }
  return found;
}

const signedInUserId = () => getMessagingState().userId;

/** Follows the shell's selected channel: selects it in the messaging services. */
export function useSelectedChannel(place: ShellPlace): void {
  const channelsState = useChannelsState();
  const serverId = place.mode === 'servers' && place.selectedServerId != null ? String(place.selectedServerId) : null;
  const channelId = serverId && place.selectedChannelId != null ? String(place.selectedChannelId) : null;
  const listed = channelsState.serverId === serverId ? channelsState.channels : [];
  const channel = channelId ? listed.find((c) => String(c.id) === channelId) ?? null : null;
  const usable = channel && (channel.type ?? 'text') === 'text' ? channel : null;
  const userId = useSyncExternalStore(subscribeMessaging, signedInUserId, signedInUserId);
  const listLoading = channelsState.serverId !== serverId || channelsState.channels.length === 0;

  // The stored channel's first page is read while the server's channel list is still loading.
  useEffect(() => {
    if (userId && channelId && listLoading) prefetchChannelMessages(channelId);
  }, [userId, channelId, listLoading]);

  useEffect(() => {
    void loadCanManageMessages(serverId, serverId && channelsState.serverId === serverId ? channelsState.role : null);
  }, [serverId, channelsState.serverId, channelsState.role]);

  useEffect(() => {
    if (!serverId) return;
    let active = true;
    void serverForwardEncryption(serverId).then((on) => {
      if (active) setMessagingState({ joinedAt: on && channelsState.serverId === serverId ? channelsState.joinedAt : null });
    });
    return () => {
      active = false;
    };
  }, [serverId, channelsState.serverId, channelsState.joinedAt]);

  const selectedKey = usable ? String(usable.id) : null;
  useEffect(() => {
    if (!usable) {
      if (getMessagingState().selectedChannel) clearChannelSelection();
      return;
    }
    const current = getMessagingState().selectedChannel;
    if (current && String(current.id) === String(usable.id)) {
      setMessagingState({ selectedChannel: usable });
      return;
    }
    void selectChannel(usable, serverId);
    // Selecting follows the channel id; a refreshed record of the same channel only updates it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selectedKey, serverId]);
}
