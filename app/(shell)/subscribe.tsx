// Route entry of /(shell)/subscribe (query parameters serverName, price, tierId): join a server membership.

import { MembershipRouteScreen } from '@client/economy/MembershipRouteScreen';

export default function SubscribeRoute() {
  return <MembershipRouteScreen />;
}
