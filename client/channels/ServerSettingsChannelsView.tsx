// The shell's server settings view while it holds only the Channels section: opened by "Edit Channel" or by
// the /server-settings route (serverId, tab, channelId).

import { useState } from 'react';
import { useRouteParams } from '../runtime/navigation';
import { THEME } from '../theme/tokens';
import { ChannelsSettingsSection } from './ChannelsSettingsSection';
import { takeChannelSettingsTarget, useChannelsState } from './channelService';
import { canCreateChannels } from './channelModel';

export function ServerSettingsChannelsView({ serverId }: { serverId: string | number | null }) {
  const params = useRouteParams();
  const { role, serverId: loadedFor } = useChannelsState();
  const [initialChannelId] = useState(() =>
    serverId == null ? null : (takeChannelSettingsTarget(serverId) ?? (params.tab === 'channels' ? params.channelId ?? null : null)),
  );
  if (serverId == null) return null;
  const manager = loadedFor === String(serverId) && canCreateChannels(role);
  return (
    <section data-main-view="server-settings" aria-label="Server Settings" style={{ height: '100%', overflow: 'auto', padding: 20, boxSizing: 'border-box' }}>
      <h2 style={{ margin: '0 0 14px', fontSize: 18, color: THEME.headerText }}>Channels</h2>
      {manager ? <ChannelsSettingsSection serverId={serverId} initialChannelId={initialChannelId} /> : null}
    </section>
  );
}
