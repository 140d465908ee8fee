// PLACEHOLDER route entry: a server's feed is built by later work; this entry only holds its place in the route table.

import { PlaceholderScreen } from '@client/runtime/PlaceholderScreen';

export default function ServerFeedRoute() {
  return <PlaceholderScreen route="/(shell)/server-feed" title="Feed" />;
}
