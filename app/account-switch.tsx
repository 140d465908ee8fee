// PLACEHOLDER route entry: the account switcher is built by later work; this entry only holds its place in the route table.

import { PlaceholderScreen } from '@client/runtime/PlaceholderScreen';

export default function AccountSwitchRoute() {
  return <PlaceholderScreen route="/account-switch" title="Switch Account" />;
}
