// PLACEHOLDER route entry: the friends screen is built by later work; this entry only holds its place in the route table.

import { PlaceholderScreen } from '@client/runtime/PlaceholderScreen';

export default function FriendsRoute() {
  return <PlaceholderScreen route="/(shell)/friends" title="Friends" />;
}
