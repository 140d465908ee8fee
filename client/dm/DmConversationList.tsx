// The conversations of the DM list panel: rows with presence, status line and unread badge, the row actions
// ("Add friend", "Conversation privacy"), and the add-conversation action that starts a group chat.

import { useState, type CSSProperties } from 'react';
import { GLASS, THEME } from '../theme/tokens';
import { badgeText } from '../shell/shellData';
import type { UpdatePlace } from '../shell/useShellPlace';
import { CONTEXT_MENU_ATTRIBUTE } from '../shell/Popup';
import { EmptyText, SectionLabel, rowButtonStyle } from '../shell/panels/common';
import { openUserActionMenu } from '../people/UserActionMenu';
import { PresenceAvatar } from '../people/PresenceAvatar';
import { isInCallWith } from '../voice/voiceModel';
import { VoiceIcon } from '../voice/VoiceIcons';
import { useVoiceSession } from '../voice/voiceSession';
import { getMemberStatusColor, getMemberStatusLine, resolveEffectivePresence } from '../people/presence';
import { sendFriendRequest, useFriendships } from '../people/friendsService';
import { showAlert } from '../runtime/dialogs';
import { ConversationPrivacyDialog } from './ConversationPrivacyDialog';
import { CreateGroupChatDialog } from './CreateGroupChatDialog';
import { getDmConversationCacheKey, isGroupChatConversation, type ConversationItem } from './conversationItems';
import { fetchDMUsers, useDMUsers } from './dmList';
import { useGroupChatCreation } from './groupChatCreation';

const actionStyle: CSSProperties = {
  border: `1px solid ${GLASS.border}`,
  background: 'transparent',
  color: THEME.text,
  borderRadius: 6,
  fontSize: 11,
  padding: '2px 6px',
  cursor: 'pointer',
};

function GroupAvatar() {
  return (
    <span aria-hidden style={{ width: 28, height: 28, borderRadius: 14, flex: 'none', display: 'inline-flex', alignItems: 'center', justifyContent: 'center', background: GLASS.tint, color: THEME.subtext }}>
      <svg width="16" height="16" viewBox="0 0 24 24" fill="currentColor">
        <path d="M16 11a3 3 0 1 0-3-3 3 3 0 0 0 3 3Zm-8 0a3 3 0 1 0-3-3 3 3 0 0 0 3 3Zm0 2c-2.7 0-8 1.3-8 4v2h10v-2c0-1 .4-1.9 1.1-2.6A12 12 0 0 0 8 13Zm8 0c-.5 0-1 0-1.6.1A4.3 4.3 0 0 1 16 17v2h8v-2c0-2.7-5.3-4-8-4Z" />
      </svg>
    </span>
  );
}

function AddFriendAction({ item }: { item: ConversationItem }) {
  const [busy, setBusy] = useState(false);
  return (
    <button
      type="button"
      style={actionStyle}
      disabled={busy}
      onClick={async (event) => {
        event.stopPropagation();
        setBusy(true);
        const { ok, error } = await sendFriendRequest(item.auth_id);
        setBusy(false);
        if (ok) {
          showAlert('Sent', 'Friend request sent.');
          void fetchDMUsers();
        } else showAlert('Error', error?.message || 'Could not send friend request.');
      }}
    >
      Add friend
    </button>
  );
}

function DmRow({ item, active, onOpen, onPrivacy }: { item: ConversationItem; active: boolean; onOpen: () => void; onPrivacy: () => void }) {
  const [hover, setHover] = useState(false);
  const group = isGroupChatConversation(item);
  const name = item.display_name || item.username || 'Unknown';
  const unread = active ? 0 : item.unread_count || 0;
  const statusLine = group ? (item.member_count != null ? `${item.member_count} members` : '') : getMemberStatusLine(item);
  const activeRoom = useVoiceSession().active?.roomName;
  const inCall = !group && isInCallWith(activeRoom, item.auth_id);
  return (
    <div
      data-dm-row={getDmConversationCacheKey(item)}
      style={{ position: 'relative' }}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
    >
      <button
        type="button"
        {...(group ? {} : { [CONTEXT_MENU_ATTRIBUTE]: 'user' })}
        onContextMenu={(event) => {
          if (group) return;
          event.preventDefault();
          event.stopPropagation();
          openUserActionMenu(item, event.clientX, event.clientY);
        }}
        aria-current={active ? 'page' : undefined}
        style={rowButtonStyle(active)}
        onClick={onOpen}
      >
        {group ? (
          <GroupAvatar />
        ) : (
          <span style={{ position: 'relative', display: 'inline-flex' }}>
            <PresenceAvatar url={item.avatar_url} name={name} size={28} presence={resolveEffectivePresence(item)} />
            {inCall ? (
              <span data-dm-in-call aria-label="In call" style={{ position: 'absolute', left: -4, top: -4, width: 14, height: 14, borderRadius: 7, background: THEME.success, color: THEME.headerText, display: 'inline-flex', alignItems: 'center', justifyContent: 'center' }}>
                <VoiceIcon name="phone" size={9} />
              </span>
            ) : null}
          </span>
        )}
        <span style={{ display: 'flex', flexDirection: 'column', minWidth: 0, flex: 1 }}>
          <span style={{ fontWeight: unread > 0 ? 800 : undefined, color: unread > 0 ? THEME.headerText : undefined }}>{name}</span>
          <span data-status-line style={{ fontSize: 11, color: group ? THEME.subtext : getMemberStatusColor(item) }}>{statusLine}</span>
        </span>
        {unread > 0 ? (
          <span data-unread-badge aria-label={`${unread} unread messages`} style={{ minWidth: 18, height: 18, borderRadius: 9, background: THEME.danger, color: THEME.headerText, fontSize: 10, fontWeight: 800, lineHeight: '18px', textAlign: 'center', padding: '0 4px' }}>
            {badgeText(unread)}
          </span>
        ) : null}
      </button>
      {!group && (hover || active) ? (
        <span style={{ position: 'absolute', right: 14, top: '50%', transform: 'translateY(-50%)', display: 'flex', gap: 4 }}>
          {item.is_friend ? null : <AddFriendAction item={item} />}
          <button
            type="button"
            aria-label="Conversation privacy"
            title="Conversation privacy"
            style={actionStyle}
            onClick={(event) => {
              event.stopPropagation();
              onPrivacy();
            }}
          >
            ⚙
          </button>
        </span>
      ) : null}
    </div>
  );
}

export function DmConversationSection({ selectedKey, updatePlace }: { selectedKey: string | null; updatePlace: UpdatePlace }) {
  const { dmUsers } = useDMUsers();
  const { friends } = useFriendships();
  const [privacyFor, setPrivacyFor] = useState<ConversationItem | null>(null);
  const selectDM = (item: ConversationItem) => updatePlace({ mode: 'dm', selectedDmUserId: getDmConversationCacheKey(item), mainContentView: 'default' });
  const creation = useGroupChatCreation({ friends, fetchDMUsers, selectDM });
  return (
    <>
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', paddingRight: 10 }}>
        <SectionLabel>CONVERSATIONS</SectionLabel>
        <button type="button" aria-label="Create Group Chat" title="Create Group Chat" style={{ ...actionStyle, border: 'none', fontSize: 16 }} onClick={creation.openCreateGroupChatModal}>
          +
        </button>
      </div>
      <div style={{ flex: 1, overflow: 'auto' }}>
        {dmUsers.length === 0 ? (
          <EmptyText>No conversations yet</EmptyText>
        ) : (
          dmUsers.map((item) => (
            <DmRow
              key={item.auth_id}
              item={item}
              active={selectedKey === item.auth_id}
              onOpen={() => selectDM(item)}
              onPrivacy={() => setPrivacyFor(item)}
            />
          ))
        )}
      </div>
      {privacyFor ? (
        <ConversationPrivacyDialog
          peerUserId={privacyFor.auth_id}
          peerName={privacyFor.display_name || privacyFor.username || 'Unknown'}
          devicePk={null}
          onClose={() => setPrivacyFor(null)}
        />
      ) : null}
      {creation.showCreateGroupChatModal ? <CreateGroupChatDialog friends={friends} creation={creation} /> : null}
    </>
  );
}
