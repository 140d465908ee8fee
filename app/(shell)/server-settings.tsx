// The shell opened at a server's settings (parameter serverId).

import type { ShellPlace } from '@client/shell/useShellPlace';
import { ShellScreen } from '@client/shell/ShellScreen';

const open = (params: Record<string, string>): Partial<ShellPlace> => ({ mode: 'servers', mainContentView: 'server-settings', ...(params.serverId ? { selectedServerId: params.serverId } : {}) });

export default function ServerSettingsRoute() {
  return <ShellScreen open={open} />;
}
