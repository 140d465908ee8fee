// Route entry of /(shell)/create-channel (query parameter serverId).

import { CreateChannelScreen } from '@client/channels/CreateChannelScreen';

export default function CreateChannelRoute() {
  return <CreateChannelScreen />;
}
