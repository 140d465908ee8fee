// The shell at "/(shell)": the desktop panels or, on a small screen, the mobile panels.

import { useEffect, useRef } from 'react';
import { useShellUser } from '../runtime/shellUser';
import { useAppNavigation, useRouteParams } from '../runtime/navigation';
import { useMyServers } from '../servers/useMyServers';
import { THEME } from '../theme/tokens';
import { DesktopShell } from './DesktopShell';
import { isMobileViewport } from './layout/constants';
import { MobileShell } from './MobileShell';
import { useShellPlace, type ShellPlace } from './useShellPlace';
import type { ShellViewProps } from './shellViewProps';
import { useMessagingSession } from '../chat/useChannelMessaging';
import { MobileChatView } from '../chat/MobileChatView';
import { requestChannelSettings } from '../channels/channelService';
import { openSettingsPatch } from './settings/settingsModel';
import { useCheckoutReturn, useEconomyUser } from '../economy/EconomyViews';
import { CompactVoiceLayer, useVoiceShell } from '../voice/VoiceShell';

/** Decided once at start. */
export const IS_MOBILE = typeof window !== 'undefined' && isMobileViewport(window.innerWidth, window.innerHeight);

const FOCUS_STYLE = `
[data-halvane-shell] :focus { outline: none; }
[data-halvane-shell] :focus-visible { outline: 2px solid ${THEME.accent}; outline-offset: 2px; }
[data-halvane-shell] button:disabled { cursor: default; }
`;

const VISUALLY_HIDDEN = { position: 'absolute', width: 1, height: 1, overflow: 'hidden', clip: 'rect(0 0 0 0)', whiteSpace: 'nowrap' } as const;

export interface ShellScreenProps {
  /** A route that opens the shell at one of its views: the place it sets once the saved place is restored. */
  open?: (params: Record<string, string>, place: ShellPlace) => Partial<ShellPlace>;
}

export function ShellScreen({ open }: ShellScreenProps = {}) {
  const { currentUser, presence } = useShellUser();
  const { push } = useAppNavigation();
  const params = useRouteParams();
  const { place, restored, updatePlace } = useShellPlace(currentUser?.id);
  const opened = useRef(false);
  useEffect(() => {
    if (!restored || opened.current || !open) return;
    opened.current = true;
    updatePlace((current) => open(params, current));
  }, [restored, open, params, updatePlace]);
  useMessagingSession(currentUser);
  useVoiceShell(place);
  useMyServers(currentUser?.id, restored ? place : null, updatePlace);
  const { reloadUser } = useEconomyUser();
  useCheckoutReturn(currentUser?.id ? () => void reloadUser() : null);
  if (!restored || (open && !opened.current)) return null;
  const props: ShellViewProps = {
    place,
    updatePlace,
    user: currentUser,
    presence,
    onExplore: () => updatePlace({ mainContentView: 'explore' }),
    // The wizard is a panel of the desktop shell; other layouts open its route screen.
    onAddServer: () => (IS_MOBILE ? push('/(shell)/create-server') : updatePlace({ mainContentView: 'create-server' })),
    onOpenSettings: (tab) => updatePlace(openSettingsPatch(tab)),
    onEditChannel: (channelId) => {
      if (place.selectedServerId == null) return;
      requestChannelSettings(place.selectedServerId, channelId);
      updatePlace({ mainContentView: 'server-settings' });
    },
  };
  return (
    <div data-shell-user={currentUser?.id ?? ''} data-shell-presence={presence} style={{ height: '100%' }}>
      <style>{FOCUS_STYLE}</style>
      <span role="status" style={VISUALLY_HIDDEN}>
        {currentUser ? `Signed in as ${String(currentUser.email ?? currentUser.id)}` : ''}
      </span>
      {IS_MOBILE ? <MobileShell {...props} /> : <DesktopShell {...props} />}
      {IS_MOBILE && place.mode === 'servers' ? <MobileChatView place={place} updatePlace={updatePlace} /> : null}
      {IS_MOBILE ? <CompactVoiceLayer place={place} updatePlace={updatePlace} /> : null}
    </div>
  );
}
