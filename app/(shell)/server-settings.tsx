// /server-settings (serverId, tab, channelId): on desktop layouts the shell opened at the server's settings,
// elsewhere the settings screen on its own.

import type { ShellPlace } from '@client/shell/useShellPlace';
import { ShellScreen, IS_MOBILE } from '@client/shell/ShellScreen';
import { ServerSettingsContentView } from '@client/servers/settings/ServerSettingsContentView';
import { useAppNavigation, useRouteParams } from '@client/runtime/navigation';

const open = (params: Record<string, string>): Partial<ShellPlace> => ({ mode: 'servers', mainContentView: 'server-settings', ...(params.serverId ? { selectedServerId: params.serverId } : {}) });

export default function ServerSettingsRoute() {
  const params = useRouteParams();
  const { back } = useAppNavigation();
  if (IS_MOBILE && params.serverId) {
    return (
      <div style={{ position: 'fixed', inset: 0, overflow: 'auto' }}>
        <ServerSettingsContentView serverId={params.serverId} initialTab={params.tab ?? null} initialChannelId={params.channelId ?? null} onClose={back} />
      </div>
    );
  }
  return <ShellScreen open={open} />;
}
