// The feed views as the shell's main content: they take the shell's place and server lists.

import { backend } from '../backend/client';
import { useShellUser } from '../runtime/shellUser';
import { getServerPreviewJoinLabel } from '../servers/membership';
import { reloadMyServers } from '../servers/serverStore';
import { isPreviewing, selectedServerRecord, useServerShellActions } from '../servers/shellActions';
import { useShellData } from '../shell/shellData';
import type { ShellPlace, UpdatePlace } from '../shell/useShellPlace';
import { CreatePostView, FeedListPanel, GlobalFeedView, ServerFeedView } from './FeedViews';

function useReloadServers() {
  const { currentUser } = useShellUser();
  return () => void reloadMyServers(backend, currentUser?.id);
}

export function GlobalFeedMain({ place, updatePlace }: { place: ShellPlace; updatePlace: UpdatePlace }) {
  return <GlobalFeedView place={place} updatePlace={updatePlace} onJoined={useReloadServers()} />;
}

export function ServerFeedMain({ place, updatePlace }: { place: ShellPlace; updatePlace: UpdatePlace }) {
  useShellData();
  const actions = useServerShellActions(updatePlace);
  const onJoined = useReloadServers();
  const server = selectedServerRecord(place.selectedServerId);
  const previewing = isPreviewing(place);
  return (
    <ServerFeedView
      serverId={place.selectedServerId}
      serverName={server ? server.display_name || server.name || 'Feed' : 'Feed'}
      serverHandle={server?.handle ?? null}
      previewing={previewing}
      joinLabel={server ? getServerPreviewJoinLabel(server) : 'Join Server'}
      onJoin={() => {
        if (server) void actions.join(server);
      }}
      updatePlace={updatePlace}
      onJoined={onJoined}
    />
  );
}

export function CreatePostMain({ place, updatePlace }: { place: ShellPlace; updatePlace: UpdatePlace }) {
  return <CreatePostView place={place} updatePlace={updatePlace} onPosted={() => {}} />;
}

/** The narrow layout's feed panel: the feed list above the global feed with its own search field. */
export function MobileFeedPanel({ place, updatePlace }: { place: ShellPlace; updatePlace: UpdatePlace }) {
  const onJoined = useReloadServers();
  return (
    <div style={{ display: 'flex', flexDirection: 'column', height: '100%' }}>
      <div style={{ flex: 'none' }}>
        <FeedListPanel place={place} updatePlace={updatePlace} />
      </div>
      <div style={{ flex: 1, minHeight: 0 }}>
        <GlobalFeedView place={place} updatePlace={updatePlace} onJoined={onJoined} showSearch />
      </div>
    </div>
  );
}
