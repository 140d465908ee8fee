// The "Active Now" panel: friends whose effective presence is set; pressing one opens their profile.

import { useEffect, useState } from 'react';
import { useShellUser } from '../runtime/shellUser';
import { EmptyText, PanelHeading, rowButtonStyle } from '../shell/panels/common';
import type { UpdatePlace } from '../shell/useShellPlace';
import { THEME } from '../theme/tokens';
import { displayNameOf } from './friendsModel';
import { useFriendships } from './friendsService';
import { PresenceAvatar } from './PresenceAvatar';
import { getMemberStatusColor, getMemberStatusLine, resolveEffectivePresence } from './presence';
import { setViewedUser } from './viewedUser';

/** Re-renders every `ms` so that rows turn stale without a change of data. */
export function useClock(ms = 30000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(timer);
  }, [ms]);
  return now;
}

export function ActiveNowPanel({ updatePlace }: { updatePlace?: UpdatePlace }) {
  const { friends } = useFriendships();
  const { currentUser, presence } = useShellUser();
  const now = useClock();
  const optionsFor = (authId: string) => (authId === currentUser?.id ? { livePresence: presence, now } : { now });
  const active = friends.filter((friend) => resolveEffectivePresence(friend, optionsFor(friend.auth_id)) !== null);
  return (
    <aside data-context-view="active-now" style={{ display: 'flex', flexDirection: 'column', height: '100%' }}>
      <PanelHeading>Active Now</PanelHeading>
      {active.length === 0 ? (
        <EmptyText sub="When a friend is online, they will appear here.">It is quiet for now…</EmptyText>
      ) : (
        <div style={{ flex: 1, overflowY: 'auto', paddingTop: 6 }}>
          {active.map((friend) => {
            const options = optionsFor(friend.auth_id);
            const name = displayNameOf(friend);
            return (
              <button
                key={friend.auth_id}
                type="button"
                data-active-now={friend.auth_id}
                style={rowButtonStyle(false)}
                onClick={() => {
                  setViewedUser(friend);
                  updatePlace?.({ mainContentView: 'user-profile' });
                }}
              >
                <PresenceAvatar url={friend.avatar_url} name={name} size={32} presence={resolveEffectivePresence(friend, options)} />
                <span style={{ display: 'flex', flexDirection: 'column', minWidth: 0 }}>
                  <span style={{ color: THEME.headerText, fontWeight: 700, fontSize: 13 }}>{name}</span>
                  <span data-status-line style={{ color: getMemberStatusColor(friend, options), fontSize: 11 }}>{getMemberStatusLine(friend, options)}</span>
                </span>
              </button>
            );
          })}
        </div>
      )}
    </aside>
  );
}
