// The main content panel: one component per view; later subsystems fill their views.

import { THEME } from '../../theme/tokens';
import { mainContentTitle } from '../titles';
import type { ShellPlace } from '../useShellPlace';
import { EmptyText } from './common';
import { ChannelConversation } from '../../chat/ChannelConversation';

export function MainContent({ place }: { place: ShellPlace }) {
  const view = place.mainContentView;
  if (view === 'default') {
    if (place.mode === 'feed') return <GlobalFeedView />;
    if (place.mode === 'servers') return place.serverFeedView ? <ServerFeedView /> : <ChannelConversation place={place} />;
    return <ConversationView />;
  }
  return <ViewStub view={view} title={mainContentTitle(view) ?? view} />;
}

/** Messages of the open channel or conversation (filled by the message list). */
export function ConversationView() {
  return <section data-main-view="conversation" aria-label="Messages" style={{ height: '100%' }} />;
}

export function GlobalFeedView() {
  return <section data-main-view="global-feed" aria-label="Global Feed" style={{ height: '100%' }} />;
}

export function ServerFeedView() {
  return <section data-main-view="server-feed" aria-label="Feed" style={{ height: '100%' }} />;
}

function ViewStub({ view, title }: { view: string; title: string }) {
  return (
    <section data-main-view={view} aria-label={title} style={{ height: '100%', display: 'flex', alignItems: 'center', justifyContent: 'center', color: THEME.subtext }}>
      {view === 'explore' ? <EmptyText>No public servers to show.</EmptyText> : null}
    </section>
  );
}
