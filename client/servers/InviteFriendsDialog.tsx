// The invite-friends dialog of the server menu: friends filtered by a search, and the server's invite link.

import { useEffect, useState } from 'react';
import { Avatar } from '../shell/panels/common';
import { GLASS, THEME, webBlur } from '../theme/tokens';
import { copyInviteLink, inviteLink } from './membership';
import { buttonStyle, ui } from './ui';
import { serverDisplayName, type ServerRecord } from './types';

export interface InvitableFriend {
  auth_id: string;
  username?: string | null;
  display_name?: string | null;
  email?: string | null;
  avatar_url?: string | null;
}

/** Where the dialog gets the user's friends and how an invite goes out; the friends service fills it. */
let friendsSource: { loadFriends: () => Promise<InvitableFriend[]>; invite?: (friend: InvitableFriend, server: ServerRecord) => Promise<void> } = {
  loadFriends: async () => [],
};

export function configureInviteFriends(source: typeof friendsSource): void {
  friendsSource = source;
}

/** Friends whose username, display name or e-mail contains the trimmed, lower-cased query. */
export function filterInvitableFriends(friends: readonly InvitableFriend[], query: string): InvitableFriend[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...friends];
  return friends.filter((f) => [f.username, f.display_name, f.email].some((v) => String(v ?? '').toLowerCase().includes(q)));
}

export function InviteFriendsDialog({ server, onClose, alert }: { server: ServerRecord; onClose: () => void; alert: (title: string, message: string) => void }) {
  const [friends, setFriends] = useState<InvitableFriend[]>([]);
  const [query, setQuery] = useState('');
  useEffect(() => {
    let active = true;
    friendsSource.loadFriends().then(
      (list) => active && setFriends(list),
      () => undefined,
    );
    return () => {
      active = false;
    };
  }, []);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => event.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  const name = serverDisplayName(server);
  const shown = filterInvitableFriends(friends, query);
  const code = server.invite_code ?? null;
  return (
    <div role="presentation" onClick={onClose} style={{ position: 'fixed', inset: 0, zIndex: 1300, background: 'rgba(0,0,0,0.5)', display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label={`Invite friends to ${name}`}
        onClick={(event) => event.stopPropagation()}
        style={{ width: 'min(440px, 92vw)', maxHeight: '80vh', display: 'flex', flexDirection: 'column', gap: 12, padding: 20, borderRadius: 14, border: `1px solid ${GLASS.border}`, background: GLASS.elevated, color: THEME.text, ...webBlur }}
      >
        <h2 style={ui.title}>Invite friends to {name}</h2>
        <p style={ui.subtitle}>Send them a direct invite or share the link below.</p>
        <input type="search" aria-label="Search for friends" placeholder="Search for friends..." value={query} onChange={(e) => setQuery(e.target.value)} style={ui.input} />
        <div style={{ flex: 1, minHeight: 60, overflowY: 'auto', display: 'flex', flexDirection: 'column', gap: 6 }}>
          {shown.length === 0 ? (
            <p style={{ ...ui.subtitle, textAlign: 'center' }}>{friends.length === 0 ? 'Add friends to invite them.' : 'No friends match your search.'}</p>
          ) : (
            shown.map((friend) => {
              const label = friend.display_name || friend.username || 'Friend';
              return (
                <div key={friend.auth_id} style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
                  <Avatar url={friend.avatar_url} name={label} size={32} />
                  <div style={{ flex: 1, minWidth: 0 }}>
                    <div style={{ fontWeight: 700, color: THEME.headerText }}>{label}</div>
                    <div style={ui.hint}>{friend.email ?? ''}</div>
                  </div>
                  <button
                    type="button"
                    style={buttonStyle('secondary')}
                    onClick={async () => {
                      if (!friendsSource.invite) return;
                      try {
                        await friendsSource.invite(friend, server);
                        alert('Invited', `Invite sent to ${friend.username ?? label}!`);
                      } catch (error) {
                        alert('Error', error instanceof Error ? error.message : String(error));
                      }
                    }}
                  >
                    Invite
                  </button>
                </div>
              );
            })
          )}
        </div>
        <div style={ui.label}>Or, send a server invite link to a friend</div>
        <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
          <code data-invite-link style={{ ...ui.input, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
            {code ? inviteLink(code) : ''}
          </code>
          <button type="button" style={buttonStyle('primary')} onClick={() => void copyInviteLink(code)}>
            Copy
          </button>
        </div>
      </div>
    </div>
  );
}
