// The main content panel: one component per view; later subsystems fill their views.

import { useShellUser } from '../../runtime/shellUser';
import { THEME } from '../../theme/tokens';
import { backend } from '../../backend/client';
import { DirectConversationView } from '../../dm/DirectConversationView';
import { CreateServerWizard } from '../../servers/CreateServerWizard';
import { ExploreView } from '../../servers/ExploreView';
import { reloadMyServers } from '../../servers/serverStore';
import { mainContentTitle } from '../titles';
import type { ShellPlace, UpdatePlace } from '../useShellPlace';
import { EmptyText } from './common';
import { ChannelConversation } from '../../chat/ChannelConversation';
import { FriendsScreen } from '../../people/FriendsScreen';
import { CreatePostMain, GlobalFeedMain, ServerFeedMain } from '../../feed/FeedMain';
import { ShellServerSettings } from '../../servers/settings/ShellServerSettings';
import { ProfileView } from '../../people/profile/ProfileView';
import { SettingsScreen } from '../settings/SettingsScreen';
import { KeyTierView, ShopView } from '../../economy/EconomyViews';
import { GuildTierView, MembershipsView } from '../../economy/ServerEconomyViews';

export function MainContent({ place, updatePlace }: { place: ShellPlace; updatePlace: UpdatePlace }) {
  const view = place.mainContentView;
  if (view === 'explore') return <ExploreView updatePlace={updatePlace} />;
  if (view === 'create-server') return <CreateServerPanel updatePlace={updatePlace} />;
  if (view === 'create-post') return <CreatePostMain place={place} updatePlace={updatePlace} />;
  if (view === 'default') {
    if (place.mode === 'feed') return <GlobalFeedMain place={place} updatePlace={updatePlace} />;
    if (place.mode === 'servers') return place.serverFeedView ? <ServerFeedMain place={place} updatePlace={updatePlace} /> : <ChannelConversation place={place} />;
    return place.selectedDmUserId ? <DirectConversationView peerUserId={place.selectedDmUserId} /> : <ConversationView />;
  }
  if (view === 'server-settings') return <ShellServerSettings place={place} updatePlace={updatePlace} />;
  if (view === 'settings') return <SettingsScreen place={place} updatePlace={updatePlace} />;
  if (view === 'user-profile') return <ProfileView updatePlace={updatePlace} />;
  if (view === 'friends') return <FriendsScreen updatePlace={updatePlace} />;
  if (view === 'tiers') return <KeyTierView />;
  if (view === 'shop') return <ShopView />;
  if (view === 'guild-tiers') return <GuildTierView serverId={place.selectedServerId} />;
  if (view === 'guild-memberships') return <MembershipsView serverId={place.selectedServerId} />;
  return <ViewStub view={view} title={mainContentTitle(view) ?? view} />;
}

/** Messages of the open channel or conversation (filled by the message list). */
export function ConversationView() {
  return <section data-main-view="conversation" aria-label="Messages" style={{ height: '100%' }} />;
}

function CreateServerPanel({ updatePlace }: { updatePlace: UpdatePlace }) {
  const { currentUser } = useShellUser();
  return (
    <CreateServerWizard
      variant="panel"
      onCreated={() => {
        void reloadMyServers(backend, currentUser?.id);
        updatePlace({ mainContentView: 'default' });
      }}
    />
  );
}

function ViewStub({ view, title }: { view: string; title: string }) {
  return (
    <section data-main-view={view} aria-label={title} style={{ height: '100%', display: 'flex', alignItems: 'center', justifyContent: 'center', color: THEME.subtext }}>
    </section>
  );
}
