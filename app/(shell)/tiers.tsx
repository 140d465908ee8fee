// PLACEHOLDER route entry: the account key tiers screen is built by later work; this entry only holds its place in the route table.

import { PlaceholderScreen } from '@client/runtime/PlaceholderScreen';

export default function TiersRoute() {
  return <PlaceholderScreen route="/(shell)/tiers" title="Key Tier" />;
}
