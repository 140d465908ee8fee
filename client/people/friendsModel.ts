// Friendship rows and profiles: who is on which side, what a search result and the user menu offer.

export type FriendshipStatus = 'pending' | 'accepted' | 'blocked';

export interface FriendshipRow {
  id: number | string;
  requester_id: string;
  recipient_id: string;
  status: FriendshipStatus | string;
  updated_at?: string | null;
  created_at?: string | null;
}

export interface UserProfile {
  auth_id: string;
  username?: string | null;
  display_name?: string | null;
  avatar_url?: string | null;
  presence?: string | null;
  tier?: string | null;
  status_message?: string | null;
  last_seen?: string | null;
  banner_url?: string | null;
  bio?: string | null;
}

export interface PendingEntry extends FriendshipRow {
  otherUser: UserProfile | null;
  isIncoming: boolean;
}

export interface BlockedEntry extends UserProfile {
  friendshipId: FriendshipRow['id'];
}

export interface SearchResult extends UserProfile {
  friendship: FriendshipRow | null;
}

/** Profile columns of other users read for the friend lists (e-mail is private to its owner). */
export const FRIEND_PROFILE_COLUMNS = 'auth_id, username, display_name, avatar_url, presence, tier, status_message, last_seen';

/** The name shown for a person: nickname, else display name, else username, else the fallback. */
export function displayNameOf(
  user: { nickname?: string | null; display_name?: string | null; username?: string | null } | null | undefined,
  fallback = 'Unknown',
): string {
  return user?.nickname || user?.display_name || user?.username || fallback;
}

export function otherUserId(row: FriendshipRow, userId: string): string {
  return row.requester_id === userId ? row.recipient_id : row.requester_id;
}

export function involves(row: FriendshipRow, userId: string, otherId: string): boolean {
  return (row.requester_id === userId && row.recipient_id === otherId) || (row.requester_id === otherId && row.recipient_id === userId);
}

export function toPendingEntries(rows: readonly FriendshipRow[], userId: string, profiles: ReadonlyMap<string, UserProfile>): PendingEntry[] {
  return rows
    .filter((row) => row.status === 'pending' && (row.requester_id === userId || row.recipient_id === userId))
    .map((row) => ({ ...row, otherUser: profiles.get(otherUserId(row, userId)) ?? null, isIncoming: row.recipient_id === userId }));
}

export type SearchResultLabel = 'Friends' | 'Pending' | 'Accept' | 'Blocked' | 'Add';

/** What a search result offers for the row between the user and that user. */
export function searchResultLabel(friendship: FriendshipRow | null, userId: string): SearchResultLabel {
  if (!friendship) return 'Add';
  if (friendship.status === 'accepted') return 'Friends';
  if (friendship.status === 'blocked') return 'Blocked';
  if (friendship.status === 'pending') return friendship.requester_id === userId ? 'Pending' : 'Accept';
  return 'Add';
}

export type UserMenuItem =
  | 'View Profile'
  | 'Send Message'
  | 'Add Friend'
  | 'Request Pending'
  | 'Remove Friend'
  | 'Report User'
  | 'Block'
  | 'Unblock';

/** The user action menu's entries, in order, for the row between the user and the target (if any). */
export function userMenuItems(userId: string, targetId: string, friendship: FriendshipRow | null): UserMenuItem[] {
  if (userId === targetId) return ['View Profile'];
  const items: UserMenuItem[] = ['View Profile', 'Send Message'];
  if (!friendship || friendship.status === 'blocked') {
    if (!friendship) items.push('Add Friend');
  } else if (friendship.status === 'pending') items.push('Request Pending');
  else if (friendship.status === 'accepted') items.push('Remove Friend');
  items.push('Report User');
  items.push(friendship?.status === 'blocked' && friendship.requester_id === userId ? 'Unblock' : 'Block');
  return items;
}

/** Merges a changed user row into every copy of that user in a list of profiles. */
export function mergeUserRow<T extends { auth_id?: string | null }>(list: readonly T[], row: UserProfile): T[] {
  let changed = false;
  const next = list.map((item) => {
    if (item.auth_id !== row.auth_id) return item;
    changed = true;
    return { ...item, ...pickPublic(row) };
  });
  return changed ? next : (list as T[]);
}

const PUBLIC_KEYS = ['username', 'display_name', 'avatar_url', 'banner_url', 'bio', 'presence', 'last_seen', 'status_message', 'tier'] as const;

/** The public profile fields present in a row. */
export function pickPublic(row: object): Partial<UserProfile> {
  const out: Record<string, unknown> = {};
  for (const key of PUBLIC_KEYS) if (key in row) out[key] = (row as Record<string, unknown>)[key];
  return out as Partial<UserProfile>;
}
