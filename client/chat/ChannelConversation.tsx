// The shell's main panel for a server: follows the selected channel and shows its messages.

import type { ShellPlace } from '../shell/useShellPlace';
import { LiveMessagePanelView } from './LiveMessagePanelView';
import { useSelectedChannel } from './useChannelMessaging';

export function ChannelConversation({ place }: { place: ShellPlace }) {
  useSelectedChannel(place);
  return <LiveMessagePanelView />;
}
