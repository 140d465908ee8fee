// What the shell draws from other subsystems' services. Each later subsystem fills its part through
// `setShellData`; until then the lists are empty and the panels show their empty texts.

import { useSyncExternalStore } from 'react';
import { onAccountScopeEnd } from '../runtime/accountScope';

export interface ShellServer {
  id: string | number;
  name: string;
  display_name?: string | null;
  icon_url?: string | null;
}

export interface ShellChannel {
  id: string | number;
  name: string;
  type?: 'text' | 'voice' | 'forum';
  server_id?: string | number;
}

export interface ShellUserSummary {
  auth_id: string;
  username?: string | null;
  display_name?: string | null;
  avatar_url?: string | null;
  presence?: string | null;
  last_seen?: string | null;
  status_message?: string | null;
}

export interface ShellData {
  servers: ShellServer[];
  channels: ShellChannel[];
  conversations: ShellUserSummary[];
  /** Unread counts keyed by server id (text). */
  serverUnread: Record<string, number>;
  /** Unread counts keyed by channel id (text). */
  channelUnread: Record<string, number>;
  dmUnreadTotal: number;
  incomingFriendRequests: number;
  /** A direct call is running (green phone mark on the home button). */
  directCallActive: boolean;
  /** The user is in a voice call (the user bar grows). */
  voiceCallActive: boolean;
  /** A server shown before the user joined it. */
  previewServerId: string | number | null;
  /** The previewed server's record (not among `servers`). */
  previewServer: ShellServer | null;
  /** The composer's state the input panel grows for: a reply being written, pending attachments. */
  composerReplying: boolean;
  pendingAttachmentCount: number;
  /** Users the shell knows by id (DM partners, viewed profiles). */
  users: Record<string, ShellUserSummary>;
  /** The servers the explore view currently lists. */
  exploreServers: ShellServer[];
}

const EMPTY: ShellData = {
  servers: [],
  channels: [],
  conversations: [],
  serverUnread: {},
  channelUnread: {},
  dmUnreadTotal: 0,
  incomingFriendRequests: 0,
  directCallActive: false,
  voiceCallActive: false,
  previewServerId: null,
  previewServer: null,
  composerReplying: false,
  pendingAttachmentCount: 0,
  users: {},
  exploreServers: [],
};

let state: ShellData = EMPTY;
const listeners = new Set<() => void>();

export function getShellData(): ShellData {
  return state;
}

export function setShellData(patch: Partial<ShellData>): void {
  state = { ...state, ...patch };
  for (const listener of listeners) listener();
}

export function resetShellData(): void {
  setShellData(EMPTY);
}

onAccountScopeEnd(() => resetShellData());

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useShellData(): ShellData {
  return useSyncExternalStore(subscribe, getShellData, getShellData);
}

/** Badge text: "99+" above 99. */
export function badgeText(count: number): string {
  return count > 99 ? '99+' : String(count);
}
