// PLACEHOLDER route entry: the check-your-e-mail screen is built by later work; this entry only holds its place in the route table.

import { PlaceholderScreen } from '@client/runtime/PlaceholderScreen';

export default function CheckEmailRoute() {
  return <PlaceholderScreen route="/(auth)/check-email" title="Check your email" />;
}
