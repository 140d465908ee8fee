// PLACEHOLDER route entry: the sign-in and sign-up screen is built by later work; this entry only holds its place in the route table.

import { PlaceholderScreen } from '@client/runtime/PlaceholderScreen';

export default function LoginRoute() {
  return <PlaceholderScreen route="/(auth)/login" title="Sign in" />;
}
