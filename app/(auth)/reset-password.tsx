// PLACEHOLDER route entry: the set-a-new-password screen is built by later work; this entry only holds its place in the route table.

import { PlaceholderScreen } from '@client/runtime/PlaceholderScreen';

export default function ResetPasswordRoute() {
  return <PlaceholderScreen route="/(auth)/reset-password" title="Set a new password" />;
}
