// The shell opened at a server's feed (parameter serverId, else the selected server).

import type { ShellPlace } from '@client/shell/useShellPlace';
import { ShellScreen } from '@client/shell/ShellScreen';

const open = (params: Record<string, string>): Partial<ShellPlace> => ({ mode: 'servers', mainContentView: 'default', serverFeedView: true, selectedChannelId: null, ...(params.serverId ? { selectedServerId: params.serverId } : {}) });

export default function ServerFeedRoute() {
  return <ShellScreen open={open} />;
}
