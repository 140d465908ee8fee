// The dialog that starts a group chat: an optional name and up to seven friends.

import { useEffect, type CSSProperties } from 'react';
import { Avatar } from '../shell/panels/common';
import { POPUP_Z_INDEX } from '../shell/Popup';
import { GLASS, THEME } from '../theme/tokens';
import type { UserProfile } from '../people/friendsModel';
import { GROUP_NAME_MAX_LENGTH, MAX_GROUP_MEMBERS, canCreateGroupChat, type useGroupChatCreation } from './groupChatCreation';

const button = (primary: boolean, disabled: boolean): CSSProperties => ({
  padding: '9px 16px',
  borderRadius: 8,
  border: primary ? 'none' : `1px solid ${GLASS.border}`,
  background: primary ? THEME.accent : 'transparent',
  color: THEME.headerText,
  fontWeight: 700,
  fontSize: 14,
  cursor: disabled ? 'default' : 'pointer',
  opacity: disabled ? 0.5 : 1,
});

export function CreateGroupChatDialog({ friends, creation }: { friends: readonly UserProfile[]; creation: ReturnType<typeof useGroupChatCreation> }) {
  const { groupChatName, setGroupChatName, selectedGroupMemberIds: selected, createGroupChatSubmitting: submitting } = creation;
  const close = () => creation.setShowCreateGroupChatModal(false);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => event.key === 'Escape' && creation.setShowCreateGroupChatModal(false);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [creation]);
  const full = selected.length >= MAX_GROUP_MEMBERS;
  const enabled = canCreateGroupChat(selected, submitting);
  return (
    <div role="presentation" onClick={close} style={{ position: 'fixed', inset: 0, zIndex: POPUP_Z_INDEX, background: 'rgba(0,0,0,0.5)', display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label="Create Group Chat"
        onClick={(event) => event.stopPropagation()}
        style={{ width: 'min(420px, 92vw)', maxHeight: '80vh', display: 'flex', flexDirection: 'column', gap: 10, padding: 20, borderRadius: 14, border: `1px solid ${GLASS.border}`, background: GLASS.elevated, color: THEME.text }}
      >
        <h2 style={{ margin: 0, fontSize: 18, color: THEME.headerText }}>Create Group Chat</h2>
        <p style={{ margin: 0, fontSize: 13, color: THEME.subtext }}>Select up to 7 friends</p>
        <label style={{ display: 'flex', flexDirection: 'column', gap: 4, fontSize: 12, fontWeight: 700, color: THEME.subtext }}>
          Group Name
          <input
            value={groupChatName}
            maxLength={GROUP_NAME_MAX_LENGTH}
            autoCapitalize="sentences"
            placeholder="optional — defaults to member names"
            onChange={(event) => setGroupChatName(event.target.value)}
            style={{ padding: '9px 10px', borderRadius: 8, border: `1px solid ${GLASS.border}`, background: GLASS.input, color: THEME.text }}
          />
        </label>
        <div data-selected-count style={{ fontSize: 12, color: THEME.subtext }}>{`${selected.length} of 7 friends selected`}</div>
        <div style={{ fontSize: 11, fontWeight: 800, letterSpacing: 0.6, color: THEME.textMuted }}>Members</div>
        <div style={{ flex: 1, minHeight: 60, overflowY: 'auto', display: 'flex', flexDirection: 'column', gap: 4 }}>
          {friends.length === 0 ? (
            <p style={{ color: THEME.subtext, fontSize: 13, textAlign: 'center' }}>Add friends first to start a group chat.</p>
          ) : (
            friends.map((friend) => {
              const checked = selected.includes(friend.auth_id);
              const disabled = !checked && full;
              const label = friend.display_name || friend.username || 'Friend';
              return (
                <label key={friend.auth_id} data-group-member={friend.auth_id} style={{ display: 'flex', alignItems: 'center', gap: 10, padding: '4px 2px', opacity: disabled ? 0.4 : 1, cursor: disabled ? 'default' : 'pointer' }}>
                  <input type="checkbox" checked={checked} disabled={disabled} onChange={() => creation.toggleGroupMemberId(friend.auth_id)} />
                  <Avatar url={friend.avatar_url} name={label} size={28} />
                  <span style={{ flex: 1, minWidth: 0 }}>
                    <span style={{ fontWeight: 700, color: THEME.headerText }}>{label}</span>
                    {friend.username ? <span style={{ marginLeft: 6, fontSize: 12, color: THEME.subtext }}>@{friend.username}</span> : null}
                  </span>
                </label>
              );
            })
          )}
        </div>
        <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
          <button type="button" style={button(false, false)} onClick={close}>
            Cancel
          </button>
          <button type="button" style={button(true, !enabled)} disabled={!enabled} onClick={() => void creation.handleCreateGroupChat()}>
            {submitting ? 'Creating...' : 'Create Group'}
          </button>
        </div>
      </div>
    </div>
  );
}
