// The shell opened at the account key tiers view.

import type { ShellPlace } from '@client/shell/useShellPlace';
import { ShellScreen } from '@client/shell/ShellScreen';

const open = (params: Record<string, string>): Partial<ShellPlace> => ({ mode: 'dm', mainContentView: 'tiers', selectedDmUserId: null });

export default function TiersRoute() {
  return <ShellScreen open={open} />;
}
