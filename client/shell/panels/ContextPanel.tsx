// The context panel: one component per view; later subsystems fill their views.

import { ServerMemberPanel } from '../../servers/ServerMemberPanel';
import { THEME } from '../../theme/tokens';
import type { ContextPanelView } from '../titles';
import { useShellData, type ShellUserSummary } from '../shellData';
import { Avatar, EmptyText, PanelHeading } from './common';
import { ServerRulesPanel } from '../../servers/ServerRulesPanel';
import type { ServerRecord } from '../../servers/types';
import { ActiveNowPanel } from '../../people/ActiveNowPanel';
import { ProfileCard, PublicServersPanel } from '../../people/profile/ProfileView';
import type { UpdatePlace } from '../useShellPlace';

export function ContextPanel({ view, profileUser, server, updatePlace }: { view: ContextPanelView; profileUser?: ShellUserSummary | null; server?: ServerRecord | null; updatePlace?: UpdatePlace }) {
  switch (view) {
    case 'message-thread':
      return <MessageThreadView />;
    case 'active-now':
      return <ActiveNowPanel updatePlace={updatePlace} />;
    case 'feed-missed':
      return <FeedMissedView />;
    case 'dm-profile':
      return <ProfileCardView user={profileUser ?? null} />;
    case 'user-profile':
      return <PublicServersPanel />;
    case 'public-servers':
      return <PublicServersView />;
    case 'server-members':
      return <ServerMemberPanel server={server ?? null} />;
    case 'server-rules':
      return <ServerRulesPanel server={server ?? null} />;
    default:
      return <HiddenView />;
  }
}

const frame = (view: string, children: React.ReactNode) => (
  <aside data-context-view={view} style={{ display: 'flex', flexDirection: 'column', height: '100%' }}>
    {children}
  </aside>
);

export const MessageThreadView = () =>
  frame('message-thread', <><PanelHeading>Thread</PanelHeading><EmptyText>No thread replies yet.</EmptyText></>);

export const FeedMissedView = () =>
  frame(
    'feed-missed',
    <><PanelHeading>What you may have missed</PanelHeading><EmptyText>New posts will show here once the global feed has something fresh.</EmptyText></>,
  );

export function ProfileCardView({ user }: { user: ShellUserSummary | null }) {
  return <ProfileCard user={user} />;
}

export function PublicServersView() {
  const { exploreServers } = useShellData();
  return frame(
    'public-servers',
    <>
      <PanelHeading>Public Servers</PanelHeading>
      {exploreServers.length === 0 ? (
        <EmptyText>No public servers to show.</EmptyText>
      ) : (
        <div style={{ overflowY: 'auto' }}>
          {exploreServers.slice(0, 20).map((s) => (
            <div key={String(s.id)} style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '6px 14px', color: THEME.text, fontSize: 14 }}>
              <Avatar url={s.icon_url} name={s.display_name || s.name} size={24} />
              <span style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{s.display_name || s.name}</span>
            </div>
          ))}
        </div>
      )}
    </>,
  );
}

export const HiddenView = () => frame('hidden', null);
