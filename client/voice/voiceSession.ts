// The shell's one active voice room, the markers the room view reports, the room's MLS media context and the
// voice participants of each voice channel (from the Backend's realtime presence).

import { useSyncExternalStore } from 'react';
import type { RealtimeChannel } from '@supabase/supabase-js';
import { backend } from '../backend/client';
import { setShellData } from '../shell/shellData';
import { getDMRoomName, isDmRoomName, readPresenceEntries, type VoiceParticipant } from './voiceModel';

export type Id = string | number;

export interface ActiveRoom {
  roomName: string;
  roomLabel: string;
  serverId: Id | null;
}

export type { VoiceParticipant };

export interface MlsMediaContext {
  roomName: string;
  clientId: string;
  groupId: string;
}

export interface VoiceSessionState {
  active: ActiveRoom | null;
  joined: { roomName: string; serverId: Id | null } | null;
  expanded: boolean;
  mlsContext: MlsMediaContext | null;
  cameraEnabled: boolean;
  /** Participants by voice channel id (text). */
  participants: Record<string, VoiceParticipant[]>;
}

const INITIAL: VoiceSessionState = { active: null, joined: null, expanded: false, mlsContext: null, cameraEnabled: false, participants: {} };

let state: VoiceSessionState = INITIAL;
const listeners = new Set<() => void>();

function set(patch: Partial<VoiceSessionState>): void {
  state = { ...state, ...patch };
  setShellData({ voiceCallActive: state.joined !== null, directCallActive: isDmRoomName(state.active?.roomName) });
  for (const listener of listeners) listener();
}

export function getVoiceSession(): VoiceSessionState {
  return state;
}

export function useVoiceSession(): VoiceSessionState {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    getVoiceSession,
    getVoiceSession,
  );
}

/** Makes a room the active one; its MLS context, joined markers and expansion start afresh. */
export function startRoom(room: ActiveRoom): void {
  set({ mlsContext: null, joined: null, expanded: false });
  set({ active: room });
}

/** Selecting a voice channel: the same room only shows again; another becomes active and is announced at once. */
export function selectVoiceChannel(channel: { id: Id; name: string }, serverId: Id | null, own: VoiceParticipant | null): void {
  if (state.active?.roomName === String(channel.id)) return;
  const previous = state.active;
  startRoom({ roomName: String(channel.id), roomLabel: channel.name, serverId });
  if (previous && !isDmRoomName(previous.roomName)) withdrawOwnPresence();
  if (own) announceOwnPresence(String(channel.id), own);
}

/** A call with a peer from a conversation or the friends list: unless a call runs, it becomes the active room; the call view expands. */
export function startCall(ownUserId: string, peerUserId: string, peerLabel: string): void {
  if (!isDmRoomName(state.active?.roomName)) {
    if (state.active) withdrawOwnPresence();
    startRoom({ roomName: getDMRoomName(ownUserId, peerUserId), roomLabel: peerLabel || 'Direct call', serverId: null });
  }
  set({ expanded: true });
}

export function leaveRoom(): void {
  if (state.active && !isDmRoomName(state.active.roomName)) withdrawOwnPresence();
  set({ active: null, mlsContext: null, joined: null, expanded: false, cameraEnabled: false });
}

export function setCallExpanded(expanded: boolean): void {
  set({ expanded });
}

export function setCameraEnabled(cameraEnabled: boolean): void {
  set({ cameraEnabled });
}

export function reportJoined(roomName: string, own: VoiceParticipant | null): void {
  if (state.active?.roomName !== roomName) return;
  set({ joined: { roomName, serverId: state.active.serverId } });
  if (own && !isDmRoomName(roomName)) announceOwnPresence(roomName, own);
}

export function reportLeft(roomName: string): void {
  if (state.joined?.roomName === roomName) set({ joined: null });
}

/** Stores a prepared context unless the active room changed meanwhile. */
export function setMlsContext(context: MlsMediaContext | null): void {
  if (context && state.active?.roomName !== context.roomName) return;
  set({ mlsContext: context });
}

// --- presence on "voice_presence:" + channel id -----------------------------------------------------------

interface PresenceSub {
  channel: RealtimeChannel;
  subscribed: boolean;
  /** The entry this client published on the channel, if any. */
  tracked: string | null;
}

const subs = new Map<string, PresenceSub>();
let own: { channelId: string; entry: VoiceParticipant } | null = null;
let listed = new Set<string>();

function setParticipants(channelId: string, list: VoiceParticipant[]): void {
  set({ participants: { ...state.participants, [channelId]: list } });
}

function withOwnFirst(channelId: string, list: VoiceParticipant[]): VoiceParticipant[] {
  if (!own || own.channelId !== channelId) return list;
  return [own.entry, ...list.filter((p) => p.userId !== own!.entry.userId)];
}

function subscribePresence(channelId: string, presenceKey: string): void {
  if (subs.has(channelId)) return;
  const channel = backend.channel(`voice_presence:${channelId}`, { config: { private: true, presence: { key: presenceKey } } });
  const sub: PresenceSub = { channel, subscribed: false, tracked: null };
  subs.set(channelId, sub);
  const refresh = () => {
    if (subs.get(channelId) !== sub) return;
    const entries = readPresenceEntries(channel.presenceState() as Record<string, unknown>);
    setParticipants(channelId, withOwnFirst(channelId, entries));
  };
  channel.on('presence', { event: 'sync' }, refresh).on('presence', { event: 'join' }, refresh).on('presence', { event: 'leave' }, refresh);
  channel.subscribe((status) => {
    if (status !== 'SUBSCRIBED' || subs.get(channelId) !== sub) return;
    sub.subscribed = true;
    if (own?.channelId === channelId) publish(sub, own.entry);
  });
}

function unsubscribePresence(channelId: string): void {
  const sub = subs.get(channelId);
  if (!sub) return;
  subs.delete(channelId);
  void backend.removeChannel(sub.channel);
  const { [channelId]: _gone, ...rest } = state.participants;
  set({ participants: rest });
}

/**
 * Keeps one presence subscription per listed voice channel (plus the channel of the active room, so the user
 * stays visible while looking at another server) and drops the others.
 */
export function syncVoicePresence(channelIds: readonly string[], presenceKey: string | null): void {
  listed = new Set(channelIds);
  const wanted = new Set(channelIds);
  if (own) wanted.add(own.channelId);
  for (const id of [...subs.keys()]) if (!wanted.has(id)) unsubscribePresence(id);
  if (!presenceKey) return;
  for (const id of wanted) subscribePresence(id, presenceKey);
}

/** Publishes the entry unless this very entry is already published there. */
function publish(sub: PresenceSub, entry: VoiceParticipant): void {
  const text = JSON.stringify(entry);
  if (sub.tracked === text) return;
  sub.tracked = text;
  void sub.channel.track({ ...entry });
}

function announceOwnPresence(channelId: string, entry: VoiceParticipant): void {
  if (own && own.channelId !== channelId) withdrawOwnPresence();
  own = { channelId, entry };
  setParticipants(channelId, withOwnFirst(channelId, state.participants[channelId] ?? []));
  const sub = subs.get(channelId);
  if (sub?.subscribed) publish(sub, entry);
  else if (!sub) subscribePresence(channelId, entry.userId);
}

function withdrawOwnPresence(): void {
  if (!own) return;
  const { channelId, entry } = own;
  own = null;
  const list = state.participants[channelId];
  if (list) setParticipants(channelId, list.filter((p) => p.userId !== entry.userId));
  const sub = subs.get(channelId);
  if (sub?.subscribed && sub.tracked !== null) {
    sub.tracked = null;
    void sub.channel.untrack();
  }
  if (!listed.has(channelId)) unsubscribePresence(channelId);
}

/** Signing out or leaving the shell: no room, no subscriptions. */
export function resetVoiceSession(): void {
  withdrawOwnPresence();
  for (const id of [...subs.keys()]) unsubscribePresence(id);
  listed = new Set();
  set(INITIAL);
}
