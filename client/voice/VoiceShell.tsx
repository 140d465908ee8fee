// The shell's side of voice: preparing the active room's MLS media context, the presence subscriptions of the
// current server's voice channels, and the one room view that stays mounted while the user moves around.

import { Suspense, lazy, useEffect, useMemo, useState } from 'react';
import { useChannelsState } from '../channels/channelService';
import { normalizeChannelType } from '../channels/channelModel';
import { prepareChannelVoiceMlsContext } from '../crypto/channelMls';
import { prepareDmVoiceMlsContext } from '../crypto/directMls';
import type { CurrentUser } from '../runtime/shellUser';
import { useShellUser } from '../runtime/shellUser';
import { useServerMembers } from '../servers/ServerMemberPanel';
import { useShellData } from '../shell/shellData';
import type { ShellPlace, UpdatePlace } from '../shell/useShellPlace';
import { useAudioPreferences } from './audioStore';
import type { KnownVoiceUser } from './VoiceRoomView';
import { callPeerOf, isDmRoomName, voiceRoomPlacement } from './voiceModel';
import {
  getVoiceSession,
  leaveRoom,
  reportJoined,
  reportLeft,
  resetVoiceSession,
  setCallExpanded,
  setCameraEnabled,
  setMlsContext,
  startCall,
  syncVoicePresence,
  useVoiceSession,
  type VoiceParticipant,
} from './voiceSession';

// The SDK loads with the first room.
const VoiceRoomView = lazy(() => import('./VoiceRoomView').then((m) => ({ default: m.VoiceRoomView })));

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

/** The user's own voice presence entry. */
export function ownVoiceEntry(user: CurrentUser | null): VoiceParticipant | null {
  if (!user?.id) return null;
  return { userId: user.id, name: text(user.display_name) || text(user.username) || 'User', avatarUrl: text(user.avatar_url) || null };
}

/** Starts a call with the selected or given peer, labelled with the peer's name. */
export function startCallWith(ownUserId: string, peer: { auth_id: string; display_name?: string | null; username?: string | null } | string): void {
  const record = typeof peer === 'string' ? { auth_id: peer } : peer;
  startCall(ownUserId, record.auth_id, text(record.display_name) || text(record.username) || 'Direct call');
}

/** Runs for the life of the signed-in shell. */
export function useVoiceShell(place: ShellPlace): void {
  const { currentUser } = useShellUser();
  const userId = currentUser?.id ?? null;
  const session = useVoiceSession();
  const channelsState = useChannelsState();
  const active = session.active;

  // The MLS media context of the active room, or of the selected voice channel before one is active.
  const selectedVoiceChannel =
    place.mode === 'servers' && place.selectedChannelId != null && channelsState.serverId === String(place.selectedServerId)
      ? channelsState.channels.find((c) => String(c.id) === String(place.selectedChannelId) && normalizeChannelType(c.type) === 'voice') ?? null
      : null;
  const target = active?.roomName ?? (selectedVoiceChannel ? String(selectedVoiceChannel.id) : null);
  useEffect(() => {
    if (!userId || !target) return;
    let request: Promise<{ clientId: string; groupId: string }> | null = null;
    if (isDmRoomName(target)) {
      const selected = place.mode === 'dm' ? place.selectedDmUserId : null;
      const peer = selected && target.includes(selected) && selected !== userId ? selected : callPeerOf(target, userId);
      if (peer) request = prepareDmVoiceMlsContext({ localUserId: userId, remoteUserId: peer });
    } else {
      const serverId = active?.roomName === target ? active.serverId : null;
      const channelServer = channelsState.channels.find((c) => String(c.id) === target)?.server_id ?? null;
      const server = serverId ?? place.selectedServerId ?? channelServer;
      if (server != null) request = prepareChannelVoiceMlsContext({ userId, serverId: server, channelId: target });
    }
    if (!request) return;
    request.then(
      ({ clientId, groupId }) => {
        if (getVoiceSession().active?.roomName === target) setMlsContext({ roomName: target, clientId, groupId });
      },
      (error) => console.warn('Failed to prepare MLS media encryption context', error),
    );
  }, [userId, target, active?.serverId, place.mode, place.selectedDmUserId, place.selectedChannelId, place.selectedServerId, channelsState.channels]);

  // Presence of every voice channel of the current server.
  const voiceChannelIds = useMemo(
    () =>
      channelsState.serverId === String(place.selectedServerId)
        ? channelsState.channels.filter((c) => normalizeChannelType(c.type) === 'voice' && c.can_access !== false).map((c) => String(c.id))
        : [],
    [channelsState.serverId, channelsState.channels, place.selectedServerId],
  );
  const idsKey = voiceChannelIds.join(',');
  useEffect(() => {
    syncVoicePresence(idsKey ? idsKey.split(',') : [], userId);
  }, [idsKey, userId]);

  // Signing out (or another account) ends the room and every subscription.
  useEffect(() => () => resetVoiceSession(), [userId]);
}

function useWindowSize() {
  const [size, setSize] = useState(() => ({ w: window.innerWidth, h: window.innerHeight }));
  useEffect(() => {
    const onResize = () => setSize({ w: window.innerWidth, h: window.innerHeight });
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return size;
}

export const VOICE_STRIP_H = 40;

export function VoiceRoomHost({ place, updatePlace, compact = false }: { place: ShellPlace; updatePlace: UpdatePlace; compact?: boolean }) {
  const { currentUser } = useShellUser();
  const session = useVoiceSession();
  const audio = useAudioPreferences();
  const data = useShellData();
  const size = useWindowSize();
  const active = session.active;
  const { members } = useServerMembers(active && !isDmRoomName(active.roomName) ? active.serverId : null);
  const userId = currentUser?.id ?? '';
  const peer = active ? callPeerOf(active.roomName, userId) : null;

  const usersByIdentity = useMemo(() => {
    const known: Record<string, KnownVoiceUser> = {};
    if (!currentUser) return known;
    const avatar = (value: unknown) => text(value) || null;
    if (peer) {
      known[userId] = { name: text(currentUser.display_name) || text(currentUser.username) || 'You', avatarUrl: avatar(currentUser.avatar_url) };
      const record = data.users[peer];
      if (record) known[peer] = { name: record.display_name || record.username || 'Direct call', avatarUrl: record.avatar_url ?? null };
    } else {
      for (const m of members) known[m.auth_id] = { name: m.display_name || m.username || m.auth_id, avatarUrl: m.avatar_url ?? null };
      known[userId] = { name: text(currentUser.display_name) || text(currentUser.username) || userId, avatarUrl: avatar(currentUser.avatar_url) };
    }
    return known;
  }, [currentUser, userId, peer, members, data.users]);

  if (!active || !currentUser) return null;
  const placement = voiceRoomPlacement(place, active.roomName, session.expanded, userId);
  const wide = Math.min(size.w, size.h) >= 768;
  const context = session.mlsContext?.roomName === active.roomName ? session.mlsContext : null;
  const own = ownVoiceEntry(currentUser);
  const style =
    placement === 'full'
      ? { position: 'absolute' as const, inset: 0, zIndex: 5, pointerEvents: 'auto' as const }
      : placement === 'strip'
        ? { position: 'absolute' as const, left: 0, right: 0, top: 0, height: VOICE_STRIP_H, zIndex: 5, pointerEvents: 'auto' as const }
        : { position: 'absolute' as const, inset: 0, zIndex: -1, pointerEvents: 'none' as const };
  return (
    <div data-voice-host={placement} aria-hidden={placement === 'hidden' || undefined} style={style}>
      <Suspense fallback={null}>
      <VoiceRoomView
        roomName={active.roomName}
        displayName={active.roomLabel}
        participantName={own?.name ?? 'User'}
        participantIdentity={userId}
        mlsClientId={context?.clientId ?? null}
        mlsGroupId={context?.groupId ?? null}
        requireE2EE={wide}
        usersByIdentity={usersByIdentity}
        isDesktop={wide}
        audio={audio}
        cameraEnabled={session.cameraEnabled}
        visible={placement !== 'hidden'}
        embedded
        autoJoin
        collapsed={placement === 'strip'}
        onClose={leaveRoom}
        onJoined={() => reportJoined(active.roomName, own)}
        onLeft={() => reportLeft(active.roomName)}
        onMinimize={peer ? () => setCallExpanded(false) : undefined}
        onExpand={() => setCallExpanded(true)}
        onBack={compact ? () => (peer ? setCallExpanded(false) : updatePlace({ selectedChannelId: null })) : undefined}
        onGoToChat={
          peer
            ? () => {
                setCallExpanded(false);
                updatePlace({ mode: 'dm', selectedDmUserId: peer, mainContentView: 'default' });
              }
            : undefined
        }
        onCameraEnabledChange={setCameraEnabled}
      />
      </Suspense>
    </div>
  );
}



/** The narrow layout: the room view over the panels, in a layer that lets touches through while it is hidden. */
export function CompactVoiceLayer({ place, updatePlace }: { place: ShellPlace; updatePlace: UpdatePlace }) {
  return (
    <div data-voice-layer style={{ position: 'fixed', inset: 0, zIndex: 950, pointerEvents: 'none' }}>
      <VoiceRoomHost place={place} updatePlace={updatePlace} compact />
    </div>
  );
}
