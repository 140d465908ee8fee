// The user bar, the chat input and the two search panels.

import { useRef, useState } from 'react';
import { THEME, GLASS } from '../../theme/tokens';
import type { CurrentUser } from '../../runtime/shellUser';
import { PopupPanel, menuItemStyle } from '../Popup';
import type { Rect } from '../layout/computePositions';
import { iconButtonStyle } from './common';
import type { SettingsTab } from '../settings/settingsModel';
import { PresenceAvatar } from '../../people/PresenceAvatar';
import { CustomStatusEditor, OwnStatusLine, PresencePicker, SignOutItem } from '../../people/PresenceControls';
import { OwnPlanBadges } from '../../economy/PlanBadges';
import { liveAccountTier } from '../../economy/tokens';
import { SwitchAccountMenu } from '../../accounts/AccountMenu';
import { UserBarAudioControls } from '../../voice/UserBarAudio';
import { VoiceStatus } from '../../voice/VoiceStatus';
import type { UpdatePlace } from '../useShellPlace';

const USER_MENU_SETTINGS: [string, SettingsTab][] = [
  ['Profile Settings', 'profile'],
  ['Account Settings', 'account'],
  ['Voice & Video', 'voice'],
  ['Appearance', 'appearance'],
];

export function UserBar({ user, presence, rect, listRect, onOpenSettings, updatePlace }: {
  user: CurrentUser | null;
  presence: string;
  rect: Rect | null;
  /** The list panel, which the audio pop-ups cover. */
  listRect?: Rect | null;
  onOpenSettings: (tab?: SettingsTab) => void;
  updatePlace?: UpdatePlace;
}) {
  const [open, setOpen] = useState(false);
  const name = String(user?.display_name || user?.username || user?.email || 'Unknown');
  // Above the user bar when it sits at the bottom edge, below it at the top edge.
  const atTop = rect ? rect.y < 100 : false;
  const placed: Rect = rect
    ? { x: rect.x, y: atTop ? rect.y + rect.h + 10 : Math.max(0, rect.y - 10 - 380), w: rect.w, h: 380 }
    : { x: 8, y: 8, w: 300, h: 380 };
  const audioRect = listRect ?? placed;
  const audioEdge = rect && listRect ? (rect.y < listRect.y ? 'top' : 'bottom') : 'bottom';
  return (
    <div style={{ display: 'flex', flexDirection: 'column', height: '100%' }}>
    {updatePlace ? <VoiceStatus updatePlace={updatePlace} /> : null}
    <div data-user-bar style={{ display: 'flex', alignItems: 'center', gap: 6, flex: 1, minHeight: 0, padding: '0 8px', boxSizing: 'border-box' }}>
      <PresenceAvatar url={(user?.avatar_url as string | null) ?? null} name={name} size={32} presence={presence} />
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ color: THEME.headerText, fontWeight: 700, fontSize: 13, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{name}</div>
        <OwnStatusLine user={user} presence={presence} />
      </div>
      <UserBarAudioControls listRect={audioRect} edge={audioEdge} onOpenSettings={onOpenSettings} />
      <button
        type="button"
        aria-label="User actions"
        aria-haspopup="menu"
        aria-expanded={open}
        data-halvane-popup-trigger="userbar"
        style={{ ...iconButtonStyle, width: 26 }}
        onClick={() => setOpen((v) => !v)}
      >
        ⋯
      </button>
      <PopupPanel name="userbar" label="User actions" open={open} onClose={() => setOpen(false)} rect={placed} edge={atTop ? 'top' : 'bottom'}>
        {open ? <OwnPlanBadges userId={user?.id} tier={liveAccountTier(user as never)} /> : null}
        <PresencePicker presence={presence} onChosen={() => setOpen(false)} />
        <CustomStatusEditor user={user} />
        <div role="menu">
          <button type="button" role="menuitem" style={menuItemStyle} onClick={() => { setOpen(false); onOpenSettings(); }}>Settings</button>
          {USER_MENU_SETTINGS.map(([label, tab]) => (
            <button key={tab} type="button" role="menuitem" style={menuItemStyle} onClick={() => { setOpen(false); onOpenSettings(tab); }}>{label}</button>
          ))}
          <SwitchAccountMenu onBefore={() => setOpen(false)} />
          <SignOutItem onBefore={() => setOpen(false)} />
        </div>
      </PopupPanel>
    </div>
    </div>
  );
}

export function SearchPanel({ kind, onQuery }: { kind: 'mainSearch' | 'quickSearch'; onQuery?: (query: string) => void }) {
  const label = kind === 'mainSearch' ? 'Search' : 'Quick search';
  return (
    <div data-search-panel={kind} style={{ height: '100%', display: 'flex', alignItems: 'center', padding: '0 10px', boxSizing: 'border-box' }}>
      <input
        type="search"
        aria-label={label}
        placeholder={label}
        onChange={onQuery ? (event) => onQuery(event.currentTarget.value) : undefined}
        style={{
          width: '100%',
          height: 38,
          boxSizing: 'border-box',
          padding: '0 12px',
          borderRadius: 10,
          border: `1px solid ${GLASS.border}`,
          background: GLASS.input,
          color: THEME.text,
          font: 'inherit',
          fontSize: 13,
        }}
      />
    </div>
  );
}
