// The friends screen: Online, All, Pending, Blocked and Add Friend tabs.

import { useRef, type CSSProperties, type KeyboardEvent, type ReactNode } from 'react';
import { confirm, showAlert } from '../runtime/dialogs';
import { useShellUser } from '../runtime/shellUser';
import { EmptyText, iconButtonStyle, textButtonStyle } from '../shell/panels/common';
import { badgeText } from '../shell/shellData';
import type { UpdatePlace } from '../shell/useShellPlace';
import { GLASS, THEME } from '../theme/tokens';
import { displayNameOf, searchResultLabel, type UserProfile } from './friendsModel';
import type { FriendsTab } from './friendsService';
import { PresenceAvatar } from './PresenceAvatar';
import { isListedOnline, resolveEffectivePresence } from './presence';
import { useFriendsPanel } from './useFriendsPanel';
import { useClock } from './ActiveNowPanel';
import { UserMenuButton } from './UserActionMenu';
import { openDirectConversation, rememberShellUser } from './directConversation';
import { startCallWith } from '../voice/VoiceShell';
import { VoiceIcon } from '../voice/VoiceIcons';

const TABS: Array<{ key: FriendsTab; label: string }> = [
  { key: 'online', label: 'Online' },
  { key: 'friends', label: 'All' },
  { key: 'pending', label: 'Pending' },
  { key: 'blocked', label: 'Blocked' },
  { key: 'add', label: 'Add Friend' },
];

const rowStyle: CSSProperties = {
  display: 'flex',
  alignItems: 'center',
  gap: 10,
  padding: '8px 12px',
  margin: '2px 8px',
  borderRadius: 10,
  borderBottom: `1px solid ${GLASS.divider}`,
};

const actionStyle: CSSProperties = { ...textButtonStyle, border: `1px solid ${GLASS.border}`, padding: '5px 10px' };

function UserLine({ user, now, suffix, children }: { user: UserProfile | null; now: number; suffix?: ReactNode; children?: ReactNode }) {
  const name = displayNameOf(user);
  return (
    <div data-friend-row={user?.auth_id ?? ''} style={rowStyle}>
      <PresenceAvatar url={user?.avatar_url} name={name} size={34} presence={resolveEffectivePresence(user, { now })} />
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ color: THEME.headerText, fontWeight: 700, fontSize: 14, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{name}</div>
        <div style={{ color: THEME.subtext, fontSize: 12 }}>
          @{user?.username ?? ''}
          {suffix}
        </div>
      </div>
      <div style={{ display: 'flex', gap: 6, alignItems: 'center' }}>{children}</div>
    </div>
  );
}

export function FriendsScreen({ updatePlace }: { updatePlace: UpdatePlace }) {
  const { currentUser } = useShellUser();
  const currentUserRef = useRef(currentUser);
  currentUserRef.current = currentUser;
  const panel = useFriendsPanel({ showAlert, initialTab: 'online', currentUserRef, subscribeRealtime: false });
  const online = panel.panelFriends.filter(isListedOnline);
  const incoming = panel.pending.filter((p) => p.isIncoming).length;
  const tabRefs = useRef<Array<HTMLButtonElement | null>>([]);
  const now = useClock();

  const onTabKey = (event: KeyboardEvent, index: number) => {
    const step = event.key === 'ArrowRight' ? 1 : event.key === 'ArrowLeft' ? -1 : 0;
    if (!step) return;
    event.preventDefault();
    const next = (index + step + TABS.length) % TABS.length;
    panel.setTab(TABS[next].key);
    tabRefs.current[next]?.focus();
  };

  const confirmBlock = (user: UserProfile) => {
    if (confirm('Block User', `Block ${displayNameOf(user)}?`)) void panel.onBlockUser(user.auth_id);
  };
  const confirmRemove = (user: UserProfile) => {
    if (confirm('Remove Friend', `Remove ${displayNameOf(user)}?`)) void panel.onRemoveFriend(user.auth_id);
  };

  const callFriend = (user: UserProfile) => {
    const own = currentUserRef.current?.id;
    if (!own) return;
    rememberShellUser(user);
    startCallWith(own, user);
  };

  const friendRow = (user: UserProfile, shownOnline: boolean) => (
    <UserLine now={now} key={user.auth_id} user={user} suffix={shownOnline ? ' · Online' : null}>
      <button type="button" aria-label={`Message ${displayNameOf(user)}`} style={iconButtonStyle} onClick={() => openDirectConversation(user, updatePlace)}>
        ✉
      </button>
      {currentUserRef.current?.id ? (
        <>
          <button type="button" aria-label={`Voice call ${displayNameOf(user)}`} style={iconButtonStyle} onClick={() => callFriend(user)}><VoiceIcon name="phone" /></button>
          <button type="button" aria-label={`Video call ${displayNameOf(user)}`} style={iconButtonStyle} onClick={() => callFriend(user)}><VoiceIcon name="camera" /></button>
        </>
      ) : null}
      <UserMenuButton
        label={`More actions for ${displayNameOf(user)}`}
        items={[
          { label: 'Remove Friend', onSelect: () => confirmRemove(user) },
          { label: 'Block', danger: true, onSelect: () => confirmBlock(user) },
        ]}
      />
    </UserLine>
  );

  let body: ReactNode;
  switch (panel.tab) {
    case 'online':
      body = online.length === 0
        ? <EmptyText sub="Friends who are active now will appear here.">No friends online</EmptyText>
        : online.map((user) => friendRow(user, true));
      break;
    case 'friends':
      body = panel.panelFriends.length === 0
        ? <EmptyText sub="Add friends to start encrypted conversations.">No friends yet</EmptyText>
        : panel.panelFriends.map((user) => friendRow(user, isListedOnline(user)));
      break;
    case 'pending':
      body = panel.pending.length === 0
        ? <EmptyText sub="Friend requests you send or receive will appear here.">No pending requests</EmptyText>
        : panel.pending.map((entry) => (
          <UserLine now={now} key={String(entry.id)} user={entry.otherUser} suffix={entry.isIncoming ? ' · Incoming request' : ' · Outgoing request'}>
            {entry.isIncoming ? (
              <>
                <button type="button" style={actionStyle} onClick={() => void panel.onAcceptRequest(entry.id)}>Accept</button>
                <button type="button" aria-label={`Decline request from ${displayNameOf(entry.otherUser)}`} style={iconButtonStyle} onClick={() => void panel.onDeclineRequest(entry.id)}>✕</button>
              </>
            ) : (
              <button type="button" style={actionStyle} onClick={() => void panel.onDeclineRequest(entry.id)}>Cancel</button>
            )}
          </UserLine>
        ));
      break;
    case 'blocked':
      body = panel.blocked.length === 0
        ? <EmptyText sub="Users you block will not be able to message you.">No blocked users</EmptyText>
        : panel.blocked.map((user) => (
          <UserLine now={now} key={user.auth_id} user={user} suffix=" · Blocked">
            <button type="button" style={actionStyle} onClick={() => void panel.onUnblockUser(user.friendshipId)}>Unblock</button>
          </UserLine>
        ));
      break;
    default:
      body = (
        <div>
          <div style={{ padding: '12px 16px 6px', color: THEME.subtext, fontSize: 13 }}>Search by username or email address.</div>
          <form
            style={{ display: 'flex', gap: 8, padding: '0 16px 8px' }}
            onSubmit={(event) => {
              event.preventDefault();
              void panel.onSearch();
            }}
          >
            <input
              aria-label="Username or email"
              placeholder="Username or email..."
              value={panel.searchQuery}
              onChange={(event) => panel.setSearchQuery(event.currentTarget.value)}
              style={{ flex: 1, height: 36, boxSizing: 'border-box', padding: '0 12px', borderRadius: 10, border: `1px solid ${GLASS.border}`, background: GLASS.input, color: THEME.text, font: 'inherit', fontSize: 13 }}
            />
            <button type="submit" disabled={panel.searching} style={{ ...actionStyle, background: THEME.accent, color: THEME.appBackground }}>
              {panel.searching ? '...' : 'Search'}
            </button>
          </form>
          {panel.searchQuery.trim() && !panel.searching && panel.results.length === 0 ? (
            <EmptyText>No users found.</EmptyText>
          ) : (
            panel.results.map((user) => {
              const label = searchResultLabel(user.friendship, panel.uid ?? '');
              const act = label === 'Add' ? () => void panel.onSendFriendRequest(user.auth_id) : label === 'Accept' && user.friendship ? () => void panel.onAcceptRequest(user.friendship!.id) : null;
              return (
                <UserLine now={now} key={user.auth_id} user={user}>
                  <button type="button" style={actionStyle} disabled={!act} onClick={act ?? undefined}>{label}</button>
                </UserLine>
              );
            })
          )}
        </div>
      );
  }

  return (
    <section data-main-view="friends" aria-label="Friends" style={{ height: '100%', display: 'flex', flexDirection: 'column' }}>
      <div role="tablist" aria-label="Friends" style={{ display: 'flex', gap: 4, padding: '10px 12px', borderBottom: `1px solid ${GLASS.divider}`, flexWrap: 'wrap' }}>
        {TABS.map((tab, index) => {
          const selected = panel.tab === tab.key;
          const count = tab.key === 'online' ? online.length : tab.key === 'pending' ? incoming : 0;
          return (
            <button
              key={tab.key}
              ref={(el) => {
                tabRefs.current[index] = el;
              }}
              type="button"
              role="tab"
              id={`friends-tab-${tab.key}`}
              aria-selected={selected}
              aria-controls="friends-tabpanel"
              tabIndex={selected ? 0 : -1}
              onKeyDown={(event) => onTabKey(event, index)}
              onClick={() => panel.setTab(tab.key)}
              style={{
                ...textButtonStyle,
                color: selected ? THEME.headerText : THEME.subtext,
                background: selected ? GLASS.tint : 'transparent',
                ...(tab.key === 'add' ? { color: THEME.success } : {}),
              }}
            >
              {tab.label}
              {(tab.key === 'online' || tab.key === 'pending') && count > 0 ? (
                <span data-tab-count={tab.key} style={{ marginLeft: 6, fontSize: 11, color: tab.key === 'pending' ? THEME.danger : THEME.subtext }}>
                  {badgeText(count)}
                </span>
              ) : null}
            </button>
          );
        })}
      </div>
      <div id="friends-tabpanel" role="tabpanel" aria-labelledby={`friends-tab-${panel.tab}`} style={{ flex: 1, overflowY: 'auto', paddingTop: 6 }}>
        {body}
      </div>
    </section>
  );
}
