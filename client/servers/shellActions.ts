// What the shell does with servers: load the list, preview, join from its views, leave, copy invite links.

import { useCallback, useMemo } from 'react';
import type { SupabaseClient } from '@supabase/supabase-js';
import { backend } from '../backend/client';
import { confirm, showAlert } from '../runtime/dialogs';
import { useShellUser } from '../runtime/shellUser';
import { getShellData, setShellData } from '../shell/shellData';
import type { ShellPlace, UpdatePlace } from '../shell/useShellPlace';
import { errorMessage, hasActiveServerSubscription, joinFromDirectory, leaveServer } from './membership';
import { myServerRecords, reloadMyServers } from './serverStore';
import { serverDisplayName, type ServerRecord } from './types';

/** The server shown in the servers mode: one of the user's, or the previewed one. */
export function selectedServerRecord(selectedServerId: ShellPlace['selectedServerId']): ServerRecord | null {
  if (selectedServerId == null) return null;
  const id = String(selectedServerId);
  const mine = myServerRecords().find((s) => String(s.id) === id);
  if (mine) return mine;
  const { previewServer } = getShellData();
  return previewServer && String(previewServer.id) === id ? (previewServer as ServerRecord) : null;
}

export function isPreviewing(place: Pick<ShellPlace, 'mode' | 'selectedServerId'>): boolean {
  const { previewServerId, servers } = getShellData();
  if (place.mode !== 'servers' || previewServerId == null || String(previewServerId) !== String(place.selectedServerId)) return false;
  return !servers.some((s) => String(s.id) === String(previewServerId));
}

function openServerFeed(updatePlace: UpdatePlace, serverId: ServerRecord['id']) {
  updatePlace({ mode: 'servers', selectedServerId: serverId, selectedChannelId: null, serverFeedView: true, mainContentView: 'default', selectedDmUserId: null });
}

/** Servers being left (a second press while the first runs does nothing). */
const leaving = new Set<string>();

export function useServerShellActions(updatePlace: UpdatePlace) {
  const { currentUser } = useShellUser();
  const userId = currentUser?.id ?? null;
  const client: SupabaseClient = backend;

  const preview = useCallback(
    (server: ServerRecord) => {
      setShellData({ previewServerId: server.id, previewServer: server });
      openServerFeed(updatePlace, server.id);
    },
    [updatePlace],
  );

  /** Join (or withdraw) from the explore view or a preview; answers the entry's new pending state. */
  const join = useCallback(
    async (server: ServerRecord): Promise<{ pending: boolean; joined: boolean }> => {
      const result = await joinFromDirectory({ client, userId, alert: showAlert }, server);
      if (result.outcome === 'withdrawn') return { pending: false, joined: false };
      if (result.outcome === 'pending') return { pending: true, joined: false };
      if (result.outcome !== 'joined') return { pending: Boolean(server.pending_join_request), joined: false };
      await reloadMyServers(client, userId);
      setShellData({ previewServerId: null, previewServer: null });
      openServerFeed(updatePlace, server.id);
      return { pending: false, joined: true };
    },
    [client, userId, updatePlace],
  );

  const exitPreview = useCallback(() => {
    setShellData({ previewServerId: null, previewServer: null, channels: [] });
    updatePlace({ mainContentView: 'explore', selectedServerId: null, selectedChannelId: null, serverFeedView: false });
  }, [updatePlace]);

  const leave = useCallback(
    async (server: ServerRecord, place: ShellPlace): Promise<void> => {
      if (hasActiveServerSubscription(server, currentUser)) {
        showAlert('Subscription active', "You can't leave this server while you have an active subscription to it.");
        return;
      }
      const key = String(server.id);
      if (leaving.has(key) || !confirm('Leave Server', `Leave ${serverDisplayName(server)}?`)) return;
      leaving.add(key);
      try {
        await leaveServer(client, server.id);
      } catch (error) {
        leaving.delete(key);
        showAlert('Error', errorMessage(error));
        return;
      }
      if (String(place.selectedServerId) === String(server.id)) {
        const other = myServerRecords().find((s) => String(s.id) !== String(server.id));
        if (other) {
          updatePlace({ selectedServerId: other.id, selectedChannelId: null, serverFeedView: false });
        } else {
          setShellData({ channels: [] });
          updatePlace({ mode: 'dm', mainContentView: 'friends', selectedServerId: null, selectedChannelId: null, serverFeedView: false });
        }
      }
      try {
        await reloadMyServers(client, userId);
      } finally {
        leaving.delete(key);
      }
    },
    [client, currentUser, updatePlace, userId],
  );

  return useMemo(() => ({ preview, join, exitPreview, leave, userId }), [preview, join, exitPreview, leave, userId]);
}
