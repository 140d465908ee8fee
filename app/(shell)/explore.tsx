// Server discovery: Discovery by category and Search.

import { ExploreScreen } from '@client/servers/ExploreScreen';

export default function ExploreRoute() {
  return <ExploreScreen />;
}
