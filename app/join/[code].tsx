// Server invite preview and join (same screen as /invite/[code]).

import { InviteScreen } from '@client/servers/InviteScreen';

export default function JoinRoute() {
  return <InviteScreen />;
}
