// PLACEHOLDER route entry: the server invite preview and join screen is built by later work; this entry only holds its place in the route table.

import { PlaceholderScreen } from '@client/runtime/PlaceholderScreen';

export default function JoinRoute() {
  return <PlaceholderScreen route="/join/[code]" title="Server invite" />;
}
