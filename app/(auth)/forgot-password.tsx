// PLACEHOLDER route entry: the forgot-password screen is built by later work; this entry only holds its place in the route table.

import { PlaceholderScreen } from '@client/runtime/PlaceholderScreen';

export default function ForgotPasswordRoute() {
  return <PlaceholderScreen route="/(auth)/forgot-password" title="Forgot password" />;
}
