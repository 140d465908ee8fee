// PLACEHOLDER route entry: the create-a-channel screen is built by later work; this entry only holds its place in the route table.

import { PlaceholderScreen } from '@client/runtime/PlaceholderScreen';

export default function CreateChannelRoute() {
  return <PlaceholderScreen route="/(shell)/create-channel" title="Create Channel" />;
}
