// PLACEHOLDER route entry: server discovery is built by later work; this entry only holds its place in the route table.

import { PlaceholderScreen } from '@client/runtime/PlaceholderScreen';

export default function ExploreRoute() {
  return <PlaceholderScreen route="/(shell)/explore" title="Explore Servers" />;
}
