// The compact chat view of narrow screens: a header with the back control and the channel's name with its
// "E2E" badge, the message list, and the composer growing between 42 and 120 points.

import { GLASS, THEME } from '../theme/tokens';
import { useMessagingState } from '../messages/messageStore';
import type { ShellPlace, UpdatePlace } from '../shell/useShellPlace';
import { ChannelComposer } from './ChannelComposer';
import { LiveMessagePanelView } from './LiveMessagePanelView';
import { useSelectedChannel } from './useChannelMessaging';

export function MobileChatView({ place, updatePlace }: { place: ShellPlace; updatePlace: UpdatePlace }) {
  useSelectedChannel(place);
  const { selectedChannel } = useMessagingState();
  if (!selectedChannel) return null;
  return (
    <div data-mobile-chat style={{ position: 'fixed', inset: 0, zIndex: 900, display: 'flex', flexDirection: 'column', background: THEME.appBackground, color: THEME.text, fontFamily: THEME.fontFamily }}>
      <header style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '8px 10px', borderBottom: `1px solid ${GLASS.divider}`, background: GLASS.surface }}>
        <button type="button" aria-label="Back" onClick={() => updatePlace({ selectedChannelId: null })} style={{ border: 0, background: 'transparent', color: THEME.text, fontSize: 24, cursor: 'pointer' }}>
          ‹
        </button>
        <span style={{ color: THEME.textMuted }}>#</span>
        <strong style={{ flex: 1, color: THEME.headerText, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{selectedChannel.name}</strong>
        <span aria-label="End-to-end encrypted" style={{ fontSize: 10, fontWeight: 800, padding: '2px 6px', borderRadius: 6, border: `1px solid ${THEME.accentBorder}`, color: THEME.accent }}>
          🔒 E2E
        </span>
      </header>
      <div style={{ flex: 1, minHeight: 0 }}>
        <LiveMessagePanelView compact />
      </div>
      <div style={{ borderTop: `1px solid ${GLASS.divider}` }}>
        <ChannelComposer maxHeight={120} />
      </div>
    </div>
  );
}
