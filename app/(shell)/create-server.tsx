// PLACEHOLDER route entry: the create-a-server screen is built by later work; this entry only holds its place in the route table.

import { PlaceholderScreen } from '@client/runtime/PlaceholderScreen';

export default function CreateServerRoute() {
  return <PlaceholderScreen route="/(shell)/create-server" title="Create Server" />;
}
