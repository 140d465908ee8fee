// Route entry of /(shell)/channel (query parameters channelId and channelName): the standalone channel screen.

import { StandaloneChannelScreen } from '@client/chat/StandaloneChannelScreen';

export default function ChannelRoute() {
  return <StandaloneChannelScreen />;
}
