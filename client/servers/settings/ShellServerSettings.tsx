// The shell's "server-settings" view (also the /server-settings route with serverId, tab and channelId):
// the settings screen of the selected server.

import { useState } from 'react';
import { backend } from '../../backend/client';
import { takeChannelSettingsTarget } from '../../channels/channelService';
import { useRouteParams } from '../../runtime/navigation';
import { useShellUser } from '../../runtime/shellUser';
import type { ShellPlace, UpdatePlace } from '../../shell/useShellPlace';
import { mergeServerUpdate, reloadMyServers } from '../serverStore';
import { ServerSettingsContentView } from './ServerSettingsContentView';

export function ShellServerSettings({ place, updatePlace }: { place: ShellPlace; updatePlace: UpdatePlace }) {
  const params = useRouteParams();
  const { currentUser } = useShellUser();
  const serverId = place.selectedServerId;
  // "Edit Channel" names a channel; so may the route.
  const [target] = useState(() => {
    const channelId = serverId == null ? null : takeChannelSettingsTarget(serverId);
    if (channelId) return { tab: 'channels', channelId };
    return { tab: params.tab ?? null, channelId: params.tab === 'channels' ? params.channelId ?? null : null };
  });
  if (serverId == null) return null;
  return (
    <ServerSettingsContentView
      key={String(serverId)}
      serverId={serverId}
      initialTab={target.tab}
      initialChannelId={target.channelId}
      onServerChanged={(patch) => mergeServerUpdate({ ...patch, id: serverId })}
      onClose={() => {
        void reloadMyServers(backend, currentUser?.id);
        updatePlace({ mainContentView: 'default' });
      }}
    />
  );
}
