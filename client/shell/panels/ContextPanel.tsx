// The context panel: one component per view; later subsystems fill their views.

import { useEffect, useState } from 'react';
import { backend } from '../../backend/client';
import { ServerMemberPanel } from '../../servers/ServerMemberPanel';
import { THEME } from '../../theme/tokens';
import type { ContextPanelView } from '../titles';
import { useShellData, type ShellUserSummary } from '../shellData';
import { Avatar, EmptyText, PanelHeading, SectionLabel } from './common';
import { ServerRulesPanel } from '../../servers/ServerRulesPanel';
import type { ServerRecord } from '../../servers/types';
import { ActiveNowPanel } from '../../people/ActiveNowPanel';
import { useViewedUser } from '../../people/viewedUser';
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
      return <ViewedProfileCard />;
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
  const name = user?.display_name || user?.username || 'Profile';
  const [details, setDetails] = useState<{ bio?: string | null; created_at?: string | null } | null>(null);
  useEffect(() => {
    setDetails(null);
    if (!user?.auth_id) return;
    let active = true;
    void backend
      .from('user_profiles')
      .select('bio, created_at')
      .eq('auth_id', user.auth_id)
      .maybeSingle()
      .then(({ data }) => {
        if (active) setDetails((data as typeof details) ?? null);
      });
    return () => {
      active = false;
    };
  }, [user?.auth_id]);
  const since = details?.created_at ? new Date(details.created_at) : null;
  return frame(
    'profile',
    <>
      <div style={{ padding: 16, display: 'flex', alignItems: 'center', gap: 10 }}>
        <Avatar url={user?.avatar_url} name={name} size={56} />
        <div style={{ color: THEME.headerText, fontWeight: 800 }}>{name}</div>
      </div>
      <SectionLabel>PROFILE</SectionLabel>
      <div style={{ padding: '0 14px', color: THEME.subtext, fontSize: 13, whiteSpace: 'pre-wrap' }}>{details?.bio?.trim() || 'No bio yet.'}</div>
      <SectionLabel>Member Since</SectionLabel>
      {since && !Number.isNaN(since.getTime()) ? (
        <div style={{ padding: '0 14px', color: THEME.subtext, fontSize: 13 }}>{since.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' })}</div>
      ) : null}
    </>,
  );
}

function ViewedProfileCard() {
  return <ProfileCardView user={useViewedUser()} />;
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
