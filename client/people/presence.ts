// Presence values, their colours and texts, and how another user's stored presence is judged.

import { COLORS, THEME } from '../theme/tokens';

export type PresenceKey = 'online' | 'idle' | 'dnd' | 'invisible';

export interface PresenceEntry {
  key: PresenceKey;
  color: string;
  label: string;
  description: string;
}

export const PRESENCE_CONFIG: readonly PresenceEntry[] = [
  { key: 'online', color: COLORS.online, label: 'Online', description: 'You are visible to others' },
  { key: 'idle', color: COLORS.idle, label: 'Idle', description: 'You appear away' },
  { key: 'dnd', color: COLORS.dnd, label: 'Do Not Disturb', description: 'Notifications are silenced' },
  { key: 'invisible', color: COLORS.invisible, label: 'Invisible', description: 'You appear offline to others' },
];

export const PRESENCE_STALE_MS = 300000;
export const PRESENCE_HEARTBEAT_MS = 60000;
export const STATUS_MESSAGE_MAX = 128;
export const OFFLINE_COLOR = COLORS.invisible;

export interface PresenceUser {
  presence?: string | null;
  last_seen?: string | null;
  status_message?: string | null;
}

export interface PresenceOptions {
  /** The live presence of the user's own entry. */
  livePresence?: string | null;
  now?: number;
}

export function presenceEntry(key: string | null | undefined): PresenceEntry | null {
  return PRESENCE_CONFIG.find((entry) => entry.key === key) ?? null;
}

export function isPresenceKey(value: unknown): value is PresenceKey {
  return typeof value === 'string' && presenceEntry(value) !== null;
}

export function getPresenceColor(presence: string | null | undefined): string {
  if (!presence) return COLORS.online;
  return presenceEntry(presence)?.color ?? COLORS.online;
}

/** The presence others should see, or null for offline. */
export function resolveEffectivePresence(user: PresenceUser | null | undefined, options: PresenceOptions = {}): string | null {
  if (options.livePresence !== undefined) {
    const live = options.livePresence;
    return !live || live === 'invisible' ? null : live;
  }
  const presence = user?.presence;
  if (!presence || presence === 'invisible') return null;
  const seen = user?.last_seen ? Date.parse(user.last_seen) : NaN;
  if (!Number.isFinite(seen)) return null;
  if ((options.now ?? Date.now()) - seen > PRESENCE_STALE_MS) return null;
  return presence;
}

function trimmedStatus(user: PresenceUser | null | undefined): string {
  return typeof user?.status_message === 'string' ? user.status_message.trim() : '';
}

export function getMemberStatusLine(user: PresenceUser | null | undefined, options: PresenceOptions = {}): string {
  const status = trimmedStatus(user);
  if (status) return status;
  const presence = resolveEffectivePresence(user, options);
  if (!presence) return 'Offline';
  return presenceEntry(presence)?.label ?? 'Online';
}

export function getMemberStatusColor(user: PresenceUser | null | undefined, options: PresenceOptions = {}): string {
  if (trimmedStatus(user)) return THEME.subtext;
  const presence = resolveEffectivePresence(user, options);
  if (!presence) return THEME.subtext;
  return presenceEntry(presence)?.color ?? THEME.subtext;
}

/** A custom status as stored: trimmed, empty as null, at most 128 characters. */
export function normalizeStatusMessage(text: string | null | undefined): string | null {
  const trimmed = (text ?? '').trim();
  if (!trimmed) return null;
  return Array.from(trimmed).slice(0, STATUS_MESSAGE_MAX).join('');
}

/** Counted online in the friends screen's "Online" tab: the stored presence alone. */
export function isListedOnline(user: PresenceUser | null | undefined): boolean {
  const presence = user?.presence;
  return !!presence && presence !== 'offline' && presence !== 'invisible';
}

/**
 * Whether a change of the user's own row carries a presence chosen on another device: the presence changed
 * by this update, to a valid value other than the one this page last wrote (its own writes come back too,
 * and heartbeats leave the presence as it was), written at or after `since` (a presence choice writes
 * `last_seen` with it; changes from before this shell started, the start's own "online" included, may still
 * be on their way and must not override what the shell shows).
 */
export function presenceChosenElsewhere(
  old: { presence?: unknown } | null | undefined,
  row: { presence?: unknown; last_seen?: unknown },
  lastWritten: string | null,
  since: number,
): row is { presence: PresenceKey } {
  if (!old || !('presence' in old) || old.presence === row.presence) return false;
  if (!isPresenceKey(row.presence) || row.presence === lastWritten) return false;
  const written = typeof row.last_seen === 'string' ? Date.parse(row.last_seen) : NaN;
  return Number.isFinite(written) && written >= since;
}
