// The shell opened at the server membership view (parameter serverId, else the selected server).

import type { ShellPlace } from '@client/shell/useShellPlace';
import { ShellScreen } from '@client/shell/ShellScreen';

const open = (params: Record<string, string>): Partial<ShellPlace> => ({ mode: 'servers', mainContentView: 'guild-memberships', ...(params.serverId ? { selectedServerId: params.serverId } : {}) });

export default function SubscribeRoute() {
  return <ShellScreen open={open} />;
}
