// PLACEHOLDER route entry: the server membership purchase screen is built by later work; this entry only holds its place in the route table.

import { PlaceholderScreen } from '@client/runtime/PlaceholderScreen';

export default function SubscribeRoute() {
  return <PlaceholderScreen route="/(shell)/subscribe" title="Membership" />;
}
