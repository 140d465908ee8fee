// Voice rooms without rendering: room names, the deafen and mute rules, tile geometry, the status texts,
// the input gain and the device labels.

import type { AudioPreferences } from '../runtime/audioPreferences';
import type { NavigationState } from '../runtime/navigationState';

export type VoiceViewState = 'lobby' | 'connecting' | 'connected' | 'error';

export const DM_ROOM_PREFIX = 'dm-';
export const E2EE_PREPARING_TEXT = 'Encrypted call setup is still preparing.';
export const CONNECT_FAILED_TEXT = 'Could not connect to the voice room.';
export const INPUT_VOLUME_PROCESSOR_NAME = 'halvane-input-volume';
export const VOLUME_CHOICES = [0, 25, 50, 75, 100] as const;
/** The SDK's frame-encryption worker, placed at the root of the web build. */
export const VOICE_E2EE_WORKER_PATH = '/voice-e2ee-worker.js';

/** The room of a one-to-one call: the two ids in ascending character order, so either side names it alike. */
export function getDMRoomName(a: string, b: string): string {
  const [first, second] = [a, b].sort((x, y) => (x < y ? -1 : x > y ? 1 : 0));
  return `${DM_ROOM_PREFIX}${first}-${second}`;
}

export function isDmRoomName(roomName: string | null | undefined): boolean {
  return typeof roomName === 'string' && roomName.startsWith(DM_ROOM_PREFIX);
}

/** A one-to-one row carries the in-call mark while the active room is a call naming that peer. */
export function isInCallWith(activeRoomName: string | null | undefined, peerUserId: string): boolean {
  return isDmRoomName(activeRoomName) && peerUserId !== '' && activeRoomName!.includes(peerUserId);
}

export function toggleMicMuted(prefs: AudioPreferences): AudioPreferences {
  return { ...prefs, micMuted: !prefs.micMuted };
}

/** Deafening also mutes the microphone; undeafening leaves the microphone as it is. */
export function toggleDeafened(prefs: AudioPreferences): AudioPreferences {
  const deafened = !prefs.deafened;
  return { ...prefs, deafened, micMuted: deafened ? true : prefs.micMuted };
}

/** Gain of the input-volume processor, or null when the microphone runs unprocessed (volume 100). */
export function inputGain(volume: number): number | null {
  if (volume === 100) return null;
  return Math.min(1, Math.max(0, volume / 100));
}

export function avatarSizeFor(count: number): number {
  if (count <= 1) return 120;
  if (count === 2) return 88;
  if (count <= 4) return 68;
  return 52;
}

export interface TileSize {
  /** Width as a percentage of the view. */
  widthPercent: number;
  maxWidth: number | null;
  aspectRatio: string | null;
}

/** A tile's box in the wide layout; the narrow layout stacks full-width tiles. */
export function tileSizeFor(count: number, focused: boolean, wide: boolean): TileSize {
  if (!wide) return { widthPercent: 100, maxWidth: null, aspectRatio: null };
  if (focused) return { widthPercent: 80, maxWidth: 800, aspectRatio: '16 / 9' };
  if (count <= 1) return { widthPercent: 100, maxWidth: null, aspectRatio: null };
  if (count === 2) return { widthPercent: 46, maxWidth: 480, aspectRatio: '4 / 3' };
  if (count <= 4) return { widthPercent: 46, maxWidth: 380, aspectRatio: '4 / 3' };
  return { widthPercent: 30, maxWidth: 280, aspectRatio: '4 / 3' };
}

export function voiceStatusLine(state: VoiceViewState, elapsedSeconds: number): string {
  if (state === 'connected') {
    const total = Math.max(0, Math.floor(elapsedSeconds));
    return `In call for ${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
  }
  if (state === 'connecting') return 'Connecting...';
  if (state === 'error') return 'Call unavailable';
  return 'Ready to join';
}

/** The status row's second line: the room label, and for channel rooms the server and the voice count. */
export function voiceStatusRoomText(input: { roomLabel: string; isCall: boolean; serverName?: string | null; count: number }): string {
  if (input.isCall) return input.roomLabel;
  let text = input.roomLabel;
  if (input.serverName) text += ` / ${input.serverName}`;
  if (input.count > 0) text += ` - ${input.count} in voice`;
  return text;
}

export type DeviceKind = 'audioinput' | 'audiooutput' | 'videoinput';

const UNNAMED: Record<DeviceKind, string> = { audioinput: 'Microphone ', audiooutput: 'Headphones ', videoinput: 'Camera ' };

export const NO_DEVICES_TEXT: Record<DeviceKind, string> = {
  audioinput: 'No microphones exposed yet. Join a call or allow microphone access to reveal device names.',
  audiooutput: 'This browser has not exposed output devices.',
  videoinput: 'No cameras exposed yet. Enable camera in a call to reveal devices.',
};

export interface DeviceChoice {
  deviceId: string | null;
  label: string;
}

/** "System Default" first, then the platform's devices of the kind, unnamed ones numbered from 1. */
export function deviceChoices(devices: readonly { deviceId: string; kind: string; label: string }[], kind: DeviceKind): DeviceChoice[] {
  const listed = devices.filter((d) => d.kind === kind && d.deviceId !== '' && d.deviceId !== 'default');
  return [{ deviceId: null, label: 'System Default' }, ...listed.map((d, i) => ({ deviceId: d.deviceId, label: d.label || `${UNNAMED[kind]}${i + 1}` }))];
}

/** A participant's tile name: the shell's name for the identity, else the participant's own, else the identity. */
export function participantTileName(input: { identity: string; name?: string | null; known?: string | null; isLocal: boolean }): string {
  const base = input.known || input.name || input.identity;
  return input.isLocal ? `${base} (You)` : base;
}

export interface VoiceParticipant {
  userId: string;
  name: string;
  avatarUrl: string | null;
}

// Voice presence entries are written by other clients.
const MAX_ENTRIES = 100;
const MAX_TEXT = 200;

const plainText = (value: unknown, max: number): string | null =>
  typeof value === 'string' && value.length > 0 && value.length <= max ? value : null;

/** Entries another client wrote: only well-formed ones, one per user, a bounded number. */
export function readPresenceEntries(presence: Record<string, unknown>): VoiceParticipant[] {
  const seen = new Set<string>();
  const out: VoiceParticipant[] = [];
  for (const metas of Object.values(presence)) {
    if (!Array.isArray(metas)) continue;
    for (const meta of metas as Record<string, unknown>[]) {
      if (out.length >= MAX_ENTRIES) return out;
      const userId = plainText(meta?.userId, 64);
      if (!userId || seen.has(userId)) continue;
      const avatar = plainText(meta.avatarUrl, 2048);
      seen.add(userId);
      out.push({
        userId,
        name: plainText(meta.name, MAX_TEXT) ?? 'User',
        avatarUrl: avatar && /^(https?:|blob:|data:image\/)/i.test(avatar) ? avatar : null,
      });
    }
  }
  return out;
}

/** The other user of a call room, read from its name. */
export function callPeerOf(roomName: string, ownUserId: string): string | null {
  if (!isDmRoomName(roomName)) return null;
  const ids = roomName.slice(DM_ROOM_PREFIX.length);
  if (ids.startsWith(`${ownUserId}-`)) return ids.slice(ownUserId.length + 1) || null;
  if (ids.endsWith(`-${ownUserId}`)) return ids.slice(0, ids.length - ownUserId.length - 1) || null;
  return null;
}

/** A one-to-one conversation can be called: a person, not a group chat, and not oneself. */
export function callablePeer(place: NavigationState, ownUserId: string | null | undefined): string | null {
  const peer = place.mode === 'dm' ? place.selectedDmUserId : null;
  if (!peer || !ownUserId || peer === ownUserId || peer.startsWith('group:')) return null;
  return peer;
}

/** Where the room view shows: over the main content, as a status strip for a collapsed call, or hidden. */
export function voiceRoomPlacement(place: NavigationState, roomName: string, expanded: boolean, ownUserId: string): 'full' | 'strip' | 'hidden' {
  if (isDmRoomName(roomName)) {
    if (expanded) return 'full';
    const peer = callPeerOf(roomName, ownUserId);
    return place.mode === 'dm' && peer !== null && place.selectedDmUserId === peer && place.mainContentView === 'default' ? 'strip' : 'hidden';
  }
  const showing = place.mode === 'servers' && String(place.selectedChannelId) === roomName && place.mainContentView === 'default' && !place.serverFeedView;
  return showing ? 'full' : 'hidden';
}

