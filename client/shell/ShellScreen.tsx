// The shell at "/(shell)": the desktop panels or, on a small screen, the mobile panels.

import { useShellUser } from '../runtime/shellUser';
import { useAppNavigation } from '../runtime/navigation';
import { THEME } from '../theme/tokens';
import { DesktopShell } from './DesktopShell';
import { isMobileViewport } from './layout/constants';
import { MobileShell } from './MobileShell';
import { useShellPlace } from './useShellPlace';
import type { ShellViewProps } from './shellViewProps';
import { useMessagingSession } from '../chat/useChannelMessaging';
import { MobileChatView } from '../chat/MobileChatView';

/** Decided once at start. */
export const IS_MOBILE = typeof window !== 'undefined' && isMobileViewport(window.innerWidth, window.innerHeight);

const FOCUS_STYLE = `
[data-halvane-shell] :focus { outline: none; }
[data-halvane-shell] :focus-visible { outline: 2px solid ${THEME.accent}; outline-offset: 2px; }
[data-halvane-shell] button:disabled { cursor: default; }
`;

const VISUALLY_HIDDEN = { position: 'absolute', width: 1, height: 1, overflow: 'hidden', clip: 'rect(0 0 0 0)', whiteSpace: 'nowrap' } as const;

export function ShellScreen() {
  const { currentUser, presence } = useShellUser();
  const { push } = useAppNavigation();
  const { place, restored, updatePlace } = useShellPlace(currentUser?.id);
  useMessagingSession(currentUser);
  if (!restored) return null;
  const props: ShellViewProps = {
    place,
    updatePlace,
    user: currentUser,
    presence,
    onExplore: () => updatePlace({ mainContentView: 'explore' }),
    onAddServer: () => updatePlace({ mainContentView: 'create-server' }),
    onOpenSettings: () => updatePlace({ mainContentView: 'settings' }),
    onEditChannel: (channelId) =>
      push({ pathname: '/(shell)/server-settings', params: { serverId: String(place.selectedServerId ?? ''), tab: 'channels', channelId } }),
  };
  return (
    <div data-shell-user={currentUser?.id ?? ''} data-shell-presence={presence} style={{ height: '100%' }}>
      <style>{FOCUS_STYLE}</style>
      <span role="status" style={VISUALLY_HIDDEN}>
        {currentUser ? `Signed in as ${String(currentUser.email ?? currentUser.id)}` : ''}
      </span>
      {IS_MOBILE ? <MobileShell {...props} /> : <DesktopShell {...props} />}
      {IS_MOBILE && place.mode === 'servers' ? <MobileChatView place={place} updatePlace={updatePlace} /> : null}
    </div>
  );
}
