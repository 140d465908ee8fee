// The channel record, its types and the name rules of the three creation paths.

export type ChannelType = 'text' | 'voice' | 'forum';

export interface ChannelRecord {
  id: number;
  server_id: number;
  name: string;
  type: ChannelType | string | null;
  position: number | null;
  created_at: string;
  tier_id: number | null;
  /** From get_accessible_server_channels: false marks a channel the user can see but not use. */
  can_access?: boolean | null;
}

export const CHANNEL_TYPES: ReadonlyArray<{ value: ChannelType; label: string; description: string }> = [
  { value: 'text', label: 'Text', description: 'Send messages, images, GIFs, emoji, opinions, and puns' },
  { value: 'voice', label: 'Voice', description: 'Talk together with voice, video, and screen share' },
  { value: 'forum', label: 'Forum', description: 'Create a space for organized discussions' },
];

export const CHANNEL_SECTIONS: ReadonlyArray<{ type: ChannelType; title: string }> = [
  { type: 'text', title: 'TEXT CHANNELS' },
  { type: 'voice', title: 'VOICE CHANNELS' },
  { type: 'forum', title: 'FORUM CHANNELS' },
];

export function normalizeChannelType(value: unknown): ChannelType {
  const type = typeof value === 'string' ? value.trim().toLowerCase() : '';
  return type === 'voice' ? 'voice' : type === 'forum' ? 'forum' : 'text';
}

/** Only an explicit false means no access. */
export function channelIsAccessible(channel: { can_access?: boolean | null }): boolean {
  return channel.can_access !== false;
}

/** Shell dialog: keeps a-z, 0-9, whitespace, "_" and "-", dashes for spaces, no dash runs or edge dashes. */
export function shellDialogChannelName(typed: string): string {
  return typed
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9\s_-]/g, '')
    .replace(/\s+/g, '-')
    .replace(/-+/g, '-')
    .replace(/^-/, '')
    .replace(/-$/, '');
}

/** Server settings editor: dashes for spaces, then only a-z, 0-9, "-" and "_". */
export function settingsEditorChannelName(typed: string): string {
  return typed
    .trim()
    .toLowerCase()
    .replace(/\s+/g, '-')
    .replace(/[^a-z0-9_-]/g, '');
}

/** Route screen: dashes for spaces, nothing else. */
export function routeScreenChannelName(typed: string): string {
  return typed.trim().toLowerCase().replace(/\s+/g, '-');
}

/** Position of a new channel: the number of channels of its type the server has (no type counts as text). */
export function nextChannelPosition(channels: ReadonlyArray<{ type?: unknown }>, type: ChannelType): number {
  return channels.filter((channel) => normalizeChannelType(channel.type) === type).length;
}

/** Owners and admins create channels and see "Edit Channel". */
export function canCreateChannels(role: string | null | undefined): boolean {
  return role === 'owner' || role === 'admin';
}

export function emptyChannelSectionText(type: ChannelType): string {
  return `No ${type} channels yet`;
}
