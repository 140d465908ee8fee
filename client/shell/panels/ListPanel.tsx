// The list panel by mode: conversations, the server header with its channel list, or the feed list.

import { useRef, useState } from 'react';
import { backend } from '../../backend/client';
import { toBackendError } from '../../backend/errors';
import { openCreateChannelModal } from '../../channels/ChannelList';
import { useChannelsState } from '../../channels/channelService';
import { useAppNavigation } from '../../runtime/navigation';
import { copyInviteLink, resolveServerInviteCode } from '../../servers/membership';
import { serverCapabilities } from '../../servers/roles';
import { isMobileViewport } from '../layout/constants';
import { THEME } from '../../theme/tokens';
import type { ShellPlace, UpdatePlace } from '../useShellPlace';
import { PopupPanel, menuItemStyle } from '../Popup';
import { badgeText, useShellData } from '../shellData';
import { ChannelList } from '../../channels/ChannelList';
import { EmptyText, PanelHeading, rowButtonStyle, textButtonStyle } from './common';
import { getServerPreviewJoinLabel } from '../../servers/membership';
import { useServerShellActions } from '../../servers/shellActions';
import { InviteFriendsDialog } from '../../servers/InviteFriendsDialog';
import { showAlert } from '../../runtime/dialogs';
import type { ServerRecord } from '../../servers/types';
import { ServerCard } from '../../servers/ServerCard';
import { FeedListPanel } from '../../feed/FeedViews';
import { DmConversationSection } from '../../dm/DmConversationList';
import { useReporting } from '../../people/reporting';
import { useShellUser } from '../../runtime/shellUser';
import { economyControls, MEMBERSHIP_NAV_MUTED_COLOR, serverOffersGuildMemberships } from '../../economy/membershipService';
import { useServerMemberships } from '../../economy/useServerMemberships';
import { useMessagingState } from '../../messages/messageStore';
import { getMemberStatusColor, getMemberStatusLine, resolveEffectivePresence } from '../../people/presence';

export function ListPanel({ place, updatePlace }: { place: ShellPlace; updatePlace: UpdatePlace }) {
  if (place.mode === 'servers') return <ServerChannelsPanel place={place} updatePlace={updatePlace} />;
  if (place.mode === 'feed') return <FeedListPanel place={place} updatePlace={updatePlace} />;
  return <ConversationListPanel place={place} updatePlace={updatePlace} />;
}

export function ConversationListPanel({ place, updatePlace }: { place: ShellPlace; updatePlace: UpdatePlace }) {
  const { incomingFriendRequests } = useShellData();
  const entry = (view: string, label: string, badge = 0) => (
    <button
      type="button"
      style={rowButtonStyle(place.mainContentView === view)}
      aria-current={place.mainContentView === view ? 'page' : undefined}
      onClick={() => updatePlace({ mode: 'dm', mainContentView: view, selectedDmUserId: null })}
    >
      <span style={{ flex: 1 }}>{label}</span>
      {badge > 0 ? (
        <span data-friends-badge aria-label={`${badge} pending friend requests`} style={{ minWidth: 18, height: 18, borderRadius: 9, background: THEME.danger, color: THEME.headerText, fontSize: 10, fontWeight: 800, lineHeight: '18px', textAlign: 'center', padding: '0 4px' }}>
          {badgeText(badge)}
        </span>
      ) : null}
    </button>
  );
  return (
    <nav aria-label="Direct Messages" data-list-panel="dm" style={{ display: 'flex', flexDirection: 'column', height: '100%' }}>
      <PanelHeading right={<span style={{ fontSize: 10, fontWeight: 800, color: THEME.success }}>E2E</span>}>Direct Messages</PanelHeading>
      <div style={{ paddingTop: 6 }}>
        {entry('friends', 'Friends', incomingFriendRequests)}
        {entry('tiers', 'Key Tier')}
        {entry('shop', 'Shop')}
      </div>
      <DmConversationSection selectedKey={place.selectedDmUserId ?? null} updatePlace={updatePlace} />
    </nav>
  );
}

export function ServerChannelsPanel({ place, updatePlace }: { place: ShellPlace; updatePlace: UpdatePlace }) {
  const { servers, previewServer } = useShellData();
  const actions = useServerShellActions(updatePlace);
  const member = servers.find((s) => String(s.id) === String(place.selectedServerId)) ?? null;
  const previewing = !member && previewServer != null && String(previewServer.id) === String(place.selectedServerId);
  const server = (member ?? (previewing ? previewServer : null)) as ServerRecord | null;
  return (
    <nav aria-label="Channels" data-list-panel="servers" style={{ display: 'flex', flexDirection: 'column', height: '100%' }}>
      {server ? (
        <ServerHeader
          server={server}
          updatePlace={updatePlace}
          previewing={previewing}
          onLeave={() => (previewing ? actions.exitPreview() : void actions.leave(server, place))}
        />
      ) : null}
      {server && previewing ? (
        <button type="button" style={{ ...textButtonStyle, margin: '8px 14px 0', background: THEME.accent, color: THEME.appBackground }} onClick={() => void actions.join(server)}>
          {getServerPreviewJoinLabel(server)}
        </button>
      ) : null}
      <div style={{ flex: 1, overflow: 'auto', paddingTop: 6 }}>
        {place.selectedServerId == null ? (
          <EmptyText>Select a server above</EmptyText>
        ) : (
          <ChannelList place={place} updatePlace={updatePlace} serverName={server ? server.display_name || server.name : ''} />
        )}
      </div>
    </nav>
  );
}

function ServerHeader({ server, updatePlace, previewing, onLeave }: { server: ServerRecord; updatePlace: UpdatePlace; previewing: boolean; onLeave: () => void }) {
  const [open, setOpen] = useState(false);
  const [inviting, setInviting] = useState(false);
  const [info, setInfo] = useState(false);
  const channelsState = useChannelsState();
  const capabilities = serverCapabilities(!previewing && channelsState.serverId === String(server.id) ? channelsState.role : null);
  const canOpenSettings = !previewing && channelsState.serverId === String(server.id) && capabilities.openSettings;
  const isOwner = !previewing && channelsState.serverId === String(server.id) && channelsState.role === 'owner';
  const { push } = useAppNavigation();
  const openSettings = () => {
    // Small screens have no main panel: the settings open as their own route there.
    if (isMobileViewport(window.innerWidth, window.innerHeight)) {
      setOpen(false);
      push({ pathname: '/(shell)/server-settings', params: { serverId: String(server.id) } });
    } else pick({ mainContentView: 'server-settings' });
  };
  const { currentUser } = useShellUser();
  const memberships = useServerMemberships(Number(server.id) || null);
  const { canManageMessages } = useMessagingState();
  const ownChannels = channelsState.serverId === String(server.id) ? channelsState.channels : [];
  const controls = economyControls({
    role: !previewing && channelsState.serverId === String(server.id) ? channelsState.role : null,
    previewing: Boolean(previewing),
    canManageMessages: !previewing && canManageMessages === true,
    sells: memberships.sells || serverOffersGuildMemberships(server as never, memberships.tiers, ownChannels as never),
  });
  const anchor = useRef<HTMLButtonElement | null>(null);
  // Measured only while a popup shows: reading a box forces a layout, and this header re-renders with every message batch.
  const box = open || info ? anchor.current?.getBoundingClientRect() : undefined;
  const rect = box ? { x: box.left, y: box.bottom + 4, w: Math.max(box.width, 200), h: 280 } : { x: 0, y: 0, w: 220, h: 280 };
  const pick = (patch: Partial<ShellPlace>) => {
    setOpen(false);
    updatePlace(patch);
  };
  return (
    <>
      <div style={{ display: 'flex', alignItems: 'stretch' }}>
        <button
          ref={anchor}
          type="button"
          data-halvane-popup-trigger="server-header"
          aria-haspopup="menu"
          aria-expanded={open}
          onClick={() => setOpen((v) => !v)}
          style={{ ...rowButtonStyle(false), flex: 1, width: 'auto', margin: 0, borderRadius: 0, padding: '14px', fontWeight: 800, justifyContent: 'space-between', color: THEME.headerText }}
        >
          <span>{server.display_name || server.name}</span>
          <span aria-hidden="true">{open ? '▴' : '▾'}</span>
        </button>
        <button
          type="button"
          aria-label="Server information"
          data-halvane-popup-trigger="server-info"
          aria-expanded={info}
          onClick={() => setInfo((v) => !v)}
          style={{ ...rowButtonStyle(false), width: 'auto', margin: 0, borderRadius: 0, padding: '14px 12px', color: THEME.subtext }}
        >
          ⓘ
        </button>
      </div>
      <PopupPanel name="server-info" label="Server information" open={info} onClose={() => setInfo(false)} rect={rect} edge="top">
        <ServerCard server={server} />
      </PopupPanel>
      <PopupPanel name="server-header" label="Server menu" open={open} onClose={() => setOpen(false)} rect={rect} edge="top">
        <div role="menu">
          <button
            type="button"
            role="menuitem"
            style={menuItemStyle}
            onClick={() => {
              setOpen(false);
              setInviting(true);
            }}
          >
            Invite to Server
          </button>
          {canOpenSettings ? (
            <button type="button" role="menuitem" style={menuItemStyle} onClick={openSettings}>
              Server Settings
            </button>
          ) : null}
          {canOpenSettings && capabilities.createChannels ? (
            <button
              type="button"
              role="menuitem"
              style={menuItemStyle}
              onClick={() => {
                setOpen(false);
                openCreateChannelModal('text');
              }}
            >
              Create Channel
            </button>
          ) : null}
          <button
            type="button"
            role="menuitem"
            style={menuItemStyle}
            onClick={() => {
              setOpen(false);
              resolveServerInviteCode(backend, server.id, server.invite_code)
                .then(copyInviteLink)
                .catch((error) => showAlert('Error', toBackendError(error).message));
            }}
          >
            Copy Invite Link
          </button>
          <button type="button" role="menuitem" style={menuItemStyle} onClick={() => pick({ serverFeedView: true, mainContentView: 'default' })}>Feed</button>
          {controls.guildTier ? (
            <button type="button" role="menuitem" style={menuItemStyle} onClick={() => pick({ mainContentView: 'guild-tiers' })}>Guild Tier</button>
          ) : null}
          {controls.membership !== 'hidden' ? (
            <button
              type="button"
              role="menuitem"
              disabled={controls.membership === 'disabled'}
              style={controls.membership === 'disabled' ? { ...menuItemStyle, color: MEMBERSHIP_NAV_MUTED_COLOR } : menuItemStyle}
              onClick={() => pick({ mainContentView: 'guild-memberships' })}
            >
              Membership
            </button>
          ) : null}
          {isOwner ? null : (
            <button type="button" role="menuitem" style={menuItemStyle} onClick={() => void useReporting(currentUser?.id, { setServerMenuVisible: setOpen }).handleReportServer(server)}>
              Report Server
            </button>
          )}
          <button
            type="button"
            role="menuitem"
            style={{ ...menuItemStyle, color: THEME.danger }}
            onClick={() => {
              setOpen(false);
              onLeave();
            }}
          >
            {previewing ? 'Exit Preview' : 'Leave Server'}
          </button>
        </div>
      </PopupPanel>
      {inviting ? <InviteFriendsDialog server={server} alert={showAlert} onClose={() => setInviting(false)} /> : null}
    </>
  );
}

export { FeedListPanel };
