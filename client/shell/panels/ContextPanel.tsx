// The context panel: one component per view; later subsystems fill their views.

import { THEME } from '../../theme/tokens';
import type { ContextPanelView } from '../titles';
import { useShellData, type ShellUserSummary } from '../shellData';
import { Avatar, EmptyText, PanelHeading, SectionLabel } from './common';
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
      return <ServerMembersView />;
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
  return frame('public-servers', <><PanelHeading>Public Servers</PanelHeading><EmptyText>No public servers to show.</EmptyText></>);
}

export function ServerMembersView() {
  const { servers } = useShellData();
  return frame('server-members', <>{servers.length === 0 ? <EmptyText>No server selected</EmptyText> : <SectionLabel>MEMBERS</SectionLabel>}</>);
}

export const HiddenView = () => frame('hidden', null);
