// The shell opened at the friends view.

import type { ShellPlace } from '@client/shell/useShellPlace';
import { ShellScreen } from '@client/shell/ShellScreen';

const open = (params: Record<string, string>): Partial<ShellPlace> => ({ mode: 'dm', mainContentView: 'friends', selectedDmUserId: null });

export default function FriendsRoute() {
  return <ShellScreen open={open} />;
}
