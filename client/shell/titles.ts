// Header titles of the shell.

import type { NavigationState } from '../runtime/navigationState';
import type { ShellChannel, ShellServer, ShellUserSummary } from './shellData';

export const MAIN_CONTENT_TITLES: Record<string, string> = {
  'create-post': 'Create Post',
  'create-server': 'Create Server',
  explore: 'Explore Servers',
  settings: 'Settings',
  'server-settings': 'Settings',
  friends: 'Friends',
  tiers: 'Key Tier',
  'guild-tiers': 'Guild Tier',
  'guild-memberships': 'Membership',
  shop: 'Shop',
};

/** Title of a main content view; null for "default", where the mode decides. */
export function mainContentTitle(view: string, viewedUser?: ShellUserSummary | null): string | null {
  if (view === 'user-profile') return viewedUser?.display_name || viewedUser?.username || 'Profile';
  return MAIN_CONTENT_TITLES[view] ?? null;
}

export function defaultChatHeaderTitle(input: {
  mode: NavigationState['mode'];
  dmPartner?: ShellUserSummary | null;
  channel?: ShellChannel | null;
  server?: ShellServer | null;
}): string {
  if (input.mode === 'dm' && input.dmPartner) return input.dmPartner.display_name || input.dmPartner.username || 'Unknown';
  if (input.channel) return input.channel.name;
  if (input.mode === 'servers' && input.server) return input.server.display_name || input.server.name;
  return 'Welcome to Halvane';
}

export type ChatHeaderVariant = 'default' | 'global-feed' | 'server-feed' | 'create-post' | 'friends' | 'view';

export function chatHeaderVariant(place: Pick<NavigationState, 'mode' | 'mainContentView' | 'serverFeedView'>): ChatHeaderVariant {
  const view = place.mainContentView;
  if (view === 'create-post') return 'create-post';
  if (view === 'friends') return 'friends';
  if (view !== 'default' && view in MAIN_CONTENT_TITLES) return 'view';
  if (view === 'user-profile') return 'view';
  if (place.mode === 'feed') return 'global-feed';
  if (place.mode === 'servers' && place.serverFeedView) return 'server-feed';
  return 'default';
}

export type ContextPanelView =
  | 'message-thread'
  | 'active-now'
  | 'feed-missed'
  | 'dm-profile'
  | 'user-profile'
  | 'public-servers'
  | 'server-members'
  | 'server-rules'
  | 'hidden';

/** The context panel's view for the shell's place (a thread or rules view is opened explicitly). */
export function contextPanelView(place: Pick<NavigationState, 'mode' | 'mainContentView' | 'selectedServerId' | 'selectedDmUserId'>): ContextPanelView {
  if (place.mainContentView === 'explore') return 'public-servers';
  if (place.mainContentView === 'user-profile') return 'user-profile';
  if (place.mode === 'feed') return 'feed-missed';
  if (place.mode === 'servers') return place.selectedServerId != null ? 'server-members' : 'hidden';
  return place.selectedDmUserId ? 'dm-profile' : 'active-now';
}
