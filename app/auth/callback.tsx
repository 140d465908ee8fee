// PLACEHOLDER route entry: the landing point of e-mail links is built by later work; this entry only holds its place in the route table.

import { PlaceholderScreen } from '@client/runtime/PlaceholderScreen';

export default function AuthCallbackRoute() {
  return <PlaceholderScreen route="/auth/callback" title="Signing you in" />;
}
