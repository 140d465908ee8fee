// PLACEHOLDER route entry: server settings (parameter serverId) is built by later work; this entry only holds its place in the route table.

import { PlaceholderScreen } from '@client/runtime/PlaceholderScreen';

export default function ServerSettingsRoute() {
  return <PlaceholderScreen route="/(shell)/server-settings" title="Settings" />;
}
