// Route entry of /(shell)/server-feed (query parameters serverId and serverName): the standalone server feed.

import { StandaloneServerFeedScreen } from '@client/feed/StandaloneServerFeedScreen';

export default function ServerFeedRoute() {
  return <StandaloneServerFeedScreen />;
}
