// PLACEHOLDER route entry: the standalone channel screen is built by later work; this entry only holds its place in the route table.

import { PlaceholderScreen } from '@client/runtime/PlaceholderScreen';

export default function ChannelRoute() {
  return <PlaceholderScreen route="/(shell)/channel" title="Channel" />;
}
