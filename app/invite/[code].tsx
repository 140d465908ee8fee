// Server invite preview and join (same screen as /join/[code]).

import { InviteScreen } from '@client/servers/InviteScreen';

export default function InviteRoute() {
  return <InviteScreen />;
}
