// The chat header in its variants; every variant shows the update badge.

import type { ReactNode } from 'react';
import { GLASS, THEME } from '../theme/tokens';
import { Avatar, iconButtonStyle, textButtonStyle } from './panels/common';
import { badgeText, useShellData } from './shellData';
import { CONTEXT_MENU_ATTRIBUTE } from './Popup';
import { chatHeaderVariant, defaultChatHeaderTitle, mainContentTitle } from './titles';
import { UpdateBadge } from './update/UpdateBadge';
import type { ShellPlace, UpdatePlace } from './useShellPlace';
import { fetchFeed, setFeedQuery, useFeedState } from '../feed/feedService';
import { PostButton } from '../feed/FeedViews';
import { VoiceIcon } from '../voice/VoiceIcons';

export interface ChatHeaderProps {
  place: ShellPlace;
  updatePlace: UpdatePlace;
  onBackToExplore: () => void;
  onJoinServer?: () => void;
  joinLabel?: string;
  callsPossible?: boolean;
  callRunning?: boolean;
  /** Starts a call with the conversation's partner, or expands the running one. */
  onStartCall?: () => void;
}

function Bar({ children, badge = true }: { children: ReactNode; badge?: boolean }) {
  return (
    <header data-chat-header style={{ display: 'flex', alignItems: 'center', gap: 10, height: '100%', padding: '0 14px', boxSizing: 'border-box', color: THEME.headerText }}>
      {children}
      <span style={{ flex: 1 }} />
      {badge ? <UpdateBadge /> : null}
    </header>
  );
}

const Title = ({ children }: { children: ReactNode }) => (
  <h1 data-header-title style={{ margin: 0, fontSize: 15, fontWeight: 800, whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}>{children}</h1>
);

export function ChatHeader(props: ChatHeaderProps) {
  const { place } = props;
  const variant = chatHeaderVariant(place);
  if (variant === 'global-feed') return <GlobalFeedHeader />;
  if (variant === 'server-feed') return <ServerFeedHeader updatePlace={props.updatePlace} />;
  if (variant === 'create-post') return <CreatePostHeader updatePlace={props.updatePlace} place={place} />;
  if (variant === 'friends') return <FriendsHeader />;
  if (variant === 'view') return <ViewHeader place={place} />;
  return <DefaultHeader {...props} />;
}

function DefaultHeader({ place, updatePlace, onBackToExplore, onJoinServer, joinLabel, callsPossible, callRunning, onStartCall }: ChatHeaderProps) {
  const data = useShellData();
  const partner = place.mode === 'dm' && place.selectedDmUserId ? data.users[place.selectedDmUserId] ?? { auth_id: place.selectedDmUserId } : null;
  const channel = data.channels.find((c) => String(c.id) === String(place.selectedChannelId)) ?? null;
  const server =
    data.servers.find((s) => String(s.id) === String(place.selectedServerId)) ??
    (data.previewServer && String(data.previewServer.id) === String(place.selectedServerId) ? data.previewServer : null);
  const title = defaultChatHeaderTitle({ mode: place.mode, dmPartner: partner, channel, server });
  const previewing = place.mode === 'servers' && data.previewServerId != null && String(data.previewServerId) === String(place.selectedServerId);
  const partnerName = partner ? partner.display_name || partner.username || 'Unknown' : '';
  return (
    <Bar>
      {previewing ? (
        <button type="button" aria-label="Back to explore" style={iconButtonStyle} onClick={onBackToExplore}>←</button>
      ) : null}
      {partner ? (
        <button
          type="button"
          aria-label={`Open profile of ${partnerName}`}
          {...{ [CONTEXT_MENU_ATTRIBUTE]: 'user' }}
          style={{ ...iconButtonStyle, width: 28, height: 28, borderRadius: 14, padding: 0 }}
          onClick={() => updatePlace({ mainContentView: 'user-profile' })}
        >
          <Avatar url={partner.avatar_url} name={partnerName} size={28} />
        </button>
      ) : channel ? (
        <span aria-hidden="true" style={{ color: THEME.textMuted, fontSize: 18 }}>{channel.type === 'voice' ? '📻' : '#'}</span>
      ) : null}
      <div style={{ minWidth: 0 }}>
        <Title>{title}</Title>
        {previewing ? (
          <div style={{ fontSize: 12, color: THEME.subtext }}>You are currently previewing this server. Join it now to start talking!</div>
        ) : null}
      </div>
      {previewing ? (
        <button type="button" style={{ ...textButtonStyle, background: THEME.accent, color: THEME.appBackground }} onClick={onJoinServer}>
          {joinLabel ?? 'Join Server'}
        </button>
      ) : null}
      {partner && callsPossible ? (
        callRunning ? (
          <button type="button" style={textButtonStyle} onClick={onStartCall}>Resume Call</button>
        ) : (
          <>
            <button type="button" aria-label="Start voice call" style={iconButtonStyle} onClick={onStartCall}><VoiceIcon name="phone" /></button>
            <button type="button" aria-label="Start video call" style={iconButtonStyle} onClick={onStartCall}><VoiceIcon name="camera" /></button>
          </>
        )
      ) : null}
      <span style={{ flex: 1 }} />
      <span data-e2e-badge style={{ fontSize: 11, fontWeight: 800, color: THEME.success, border: `1px solid ${GLASS.border}`, borderRadius: 999, padding: '3px 8px' }}>
        E2E Encrypted
      </span>
    </Bar>
  );
}

function GlobalFeedHeader() {
  const { query } = useFeedState();
  const setQuery = setFeedQuery;
  return (
    <Bar>
      <Title>Global Feed</Title>
      <span style={{ flex: 1 }} />
      <input
        type="search"
        aria-label="Search posts"
        data-header-search
        placeholder="Search posts…"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        style={{ height: 32, padding: '0 10px', borderRadius: 8, border: `1px solid ${GLASS.border}`, background: GLASS.input, color: THEME.text }}
      />
      {query ? <button type="button" aria-label="Clear search" style={iconButtonStyle} onClick={() => setQuery('')}>×</button> : null}
      <button type="button" aria-label="Refresh" style={iconButtonStyle} onClick={() => void fetchFeed().catch((error) => console.error('[Feed] load failed', error))}>↻</button>
    </Bar>
  );
}

function ServerFeedHeader({ updatePlace }: { updatePlace: UpdatePlace }) {
  return (
    <Bar>
      <Title>Feed</Title>
      <span style={{ flex: 1 }} />
      <button type="button" style={textButtonStyle} onClick={() => updatePlace({ mainContentView: 'create-post' })}>+ Create Post</button>
    </Bar>
  );
}

function CreatePostHeader({ updatePlace, place }: { updatePlace: UpdatePlace; place: ShellPlace }) {
  return (
    <Bar>
      <Title>Create Post</Title>
      <span style={{ flex: 1 }} />
      <PostButton
        compact
        onPosted={(_stored, serverId) =>
          updatePlace(serverId != null && place.mode === 'servers' ? { mainContentView: 'default', serverFeedView: true } : { mainContentView: 'default' })
        }
      />
    </Bar>
  );
}

function FriendsHeader() {
  const { incomingFriendRequests } = useShellData();
  return (
    <Bar>
      <Title>Friends</Title>
      {incomingFriendRequests > 0 ? (
        <span data-badge aria-label={`${incomingFriendRequests} incoming friend requests`} style={{ minWidth: 18, height: 18, borderRadius: 9, background: THEME.danger, color: THEME.headerText, fontSize: 10, fontWeight: 800, lineHeight: '18px', textAlign: 'center', padding: '0 4px' }}>
          {badgeText(incomingFriendRequests)}
        </span>
      ) : null}
    </Bar>
  );
}

function ViewHeader({ place }: { place: ShellPlace }) {
  const { users } = useShellData();
  const viewed = place.selectedDmUserId ? users[place.selectedDmUserId] : null;
  return (
    <Bar>
      <Title>{mainContentTitle(place.mainContentView, viewed) ?? ''}</Title>
    </Bar>
  );
}
