// The shell opened at a channel (parameters channelId and serverId).

import type { ShellPlace } from '@client/shell/useShellPlace';
import { ShellScreen } from '@client/shell/ShellScreen';

const open = (params: Record<string, string>): Partial<ShellPlace> => ({ mode: 'servers', mainContentView: 'default', serverFeedView: false, ...(params.serverId ? { selectedServerId: params.serverId } : {}), ...(params.channelId ? { selectedChannelId: params.channelId } : {}) });

export default function ChannelRoute() {
  return <ShellScreen open={open} />;
}
