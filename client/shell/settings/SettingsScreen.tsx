// The user settings: one navigation over the settings sections, a wide layout with a following sub-list
// and a compact index with one detail at a time.

import { useCallback, useEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { AccountSection } from '../../accounts/AccountSection';
import { DeviceManagementSection } from '../../devices/DeviceManagementSection';
import { ContentSafetySection, MarketingSection, ProfileSettingsSection } from '../../people/profile/ProfileSettingsSection';
import { ServerProfileSection } from '../../people/profile/ServerProfileSection';
import { Block } from '../../people/profile/settingsUi';
import { useSessionActions } from '../../people/presenceSession';
import { PRIVACY_URL, TERMS_URL } from '../../runtime/config';
import { confirm } from '../../runtime/dialogs';
import { useShellUser } from '../../runtime/shellUser';
import { GLASS, THEME } from '../../theme/tokens';
import { AppearanceSettings } from '../../theme/AppearanceSettings';
import { SETTINGS_SUB_ENTRY_EVENT } from '../../theme/ThemeSection';
import { VoiceSettingsSection } from '../../voice/VoiceSettingsSection';
import { useShellData } from '../shellData';
import type { ShellPlace, UpdatePlace } from '../useShellPlace';
import {
  SETTINGS_GROUPS,
  SETTINGS_TABS,
  SCROLL_FOLLOW_INTERVAL_MS,
  SIGN_OUT_COLOR,
  firstSubEntry,
  isCompactSettings,
  keptSubEntry,
  preselectedServerId,
  profileModeOf,
  settingsTabFrom,
  subEntryAtScroll,
  subEntryScrollTarget,
  type ProfileMode,
  type SettingsTab,
} from './settingsModel';
import { onAccountScopeEnd } from '../../runtime/accountScope';

/** Sub-entries whose section is one of the hosted blocks, found by the block's title. */
const BLOCK_OF: Record<string, string> = {
  email: 'EMAIL',
  password: 'PASSWORD',
  'account-info': 'ACCOUNT INFO',
  'danger-zone': 'DANGER ZONE',
  legal: 'LEGAL',
  'age-range': 'AGE RANGE',
  'email-updates': 'EMAIL UPDATES',
};

const TAB_ICONS: Record<SettingsTab, string> = {
  profile: '☺',
  account: '⚙',
  devices: '⌨',
  content: '⛨',
  marketing: '✉',
  appearance: '◐',
  voice: '♪',
};

/** Where the view goes when the settings close. */
export function leaveSettingsPatch(place: Pick<ShellPlace, 'mode' | 'selectedDmUserId'>): Partial<ShellPlace> {
  return {
    mainContentView: place.mode === 'dm' && !place.selectedDmUserId ? 'friends' : 'default',
    settingsDetailTab: null,
    mobileView: 'profile',
  };
}

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => (typeof window === 'undefined' ? 1280 : window.innerWidth));
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return width;
}

/** Positions of the tab's sections inside the scrolling content, as laid out now. */
function reportedOffsets(container: HTMLElement | null, tab: SettingsTab): Record<string, number> {
  const found: Record<string, number> = {};
  if (!container) return found;
  const top = container.getBoundingClientRect().top - container.scrollTop;
  for (const { key } of SETTINGS_TABS[tab].subEntries) {
    const block = BLOCK_OF[key];
    const element =
      container.querySelector(`[data-settings-anchor="${key}"]`) ?? (block ? container.querySelector(`[data-settings-block="${block}"]`) : null);
    if (element instanceof HTMLElement && element.getClientRects().length) found[key] = Math.round(element.getBoundingClientRect().top - top);
  }
  return found;
}

const navButton = (active: boolean): CSSProperties => ({
  display: 'block',
  width: '100%',
  textAlign: 'left',
  border: 'none',
  borderRadius: 8,
  padding: '7px 10px',
  margin: '1px 0',
  background: active ? GLASS.tint : 'transparent',
  color: active ? THEME.headerText : THEME.text,
  fontWeight: active ? 700 : 500,
  fontSize: 14,
  cursor: 'pointer',
  font: 'inherit',
});

const groupLabel: CSSProperties = { fontSize: 11, fontWeight: 800, letterSpacing: 0.6, color: THEME.subtext, margin: '14px 10px 4px' };
const divider: CSSProperties = { height: 1, background: GLASS.border, margin: '10px 6px', border: 'none' };
const signOutButton: CSSProperties = { ...navButton(false), color: SIGN_OUT_COLOR, fontWeight: 700 };
const backButton: CSSProperties = { border: 'none', background: 'transparent', color: THEME.text, fontSize: 20, padding: '4px 10px', cursor: 'pointer', borderRadius: 8 };

/** The server last chosen in the per-server picker, for the next opening of the screen. */
let lastChosenServerId: string | null = null;
onAccountScopeEnd(() => {
  lastChosenServerId = null;
});

interface ProfileTabState {
  mode: ProfileMode;
  setMode(mode: ProfileMode): void;
  pickerOpen: boolean;
  setPickerOpen(open: boolean): void;
}

const modeButton = (on: boolean): CSSProperties => ({
  flex: 1,
  height: 32,
  border: 'none',
  borderRadius: 8,
  background: on ? THEME.accent : 'transparent',
  color: on ? '#050505' : THEME.text,
  fontWeight: 700,
  cursor: 'pointer',
  font: 'inherit',
  fontSize: 14,
});

function ServerPicker({ selectedServerId, open, setOpen }: { selectedServerId?: string | number | null; open: boolean; setOpen(open: boolean): void }) {
  const { servers } = useShellData();
  const [chosen, setChosen] = useState<string | null>(() => lastChosenServerId);
  const serverId = preselectedServerId(chosen, selectedServerId, servers.map((s) => s.id));
  const server = servers.find((s) => String(s.id) === serverId);
  const choose = (id: string) => {
    lastChosenServerId = id;
    setChosen(id);
    setOpen(false);
  };
  return (
    <>
      <Block title="SERVER">
        <button
          type="button"
          data-server-picker
          aria-expanded={open}
          onClick={() => setOpen(!open)}
          style={{ ...navButton(false), display: 'flex', justifyContent: 'space-between', border: `1px solid ${GLASS.border}`, background: GLASS.input }}
        >
          <span>{server ? server.display_name || server.name : 'Choose a server'}</span>
          <span aria-hidden="true">{open ? '^' : 'v'}</span>
        </button>
        {open ? (
          <ul aria-label="Servers" style={{ listStyle: 'none', margin: '6px 0 0', padding: 0 }}>
            {servers.map((s) => (
              <li key={String(s.id)}>
                <button type="button" data-server-option={String(s.id)} aria-current={String(s.id) === serverId ? 'true' : undefined} style={navButton(String(s.id) === serverId)} onClick={() => choose(String(s.id))}>
                  {s.display_name || s.name}
                </button>
              </li>
            ))}
          </ul>
        ) : null}
      </Block>
      {serverId ? <ServerProfileSection key={serverId} serverId={serverId} /> : null}
    </>
  );
}

function ProfileTab({ selectedServerId, profile }: { selectedServerId?: string | number | null; profile: ProfileTabState }) {
  const { mode, setMode } = profile;
  return (
    <>
      <div role="group" aria-label="Profile mode" style={{ display: 'flex', gap: 4, padding: 4, margin: '8px 0', borderRadius: 10, background: GLASS.card, border: `1px solid ${GLASS.border}` }}>
        <button type="button" aria-pressed={mode === 'main'} data-profile-mode="main" style={modeButton(mode === 'main')} onClick={() => setMode('main')}>Main Profile</button>
        <button type="button" aria-pressed={mode === 'server'} data-profile-mode="server" style={modeButton(mode === 'server')} onClick={() => setMode('server')}>Per-server Profiles</button>
      </div>
      {mode === 'main' ? (
        <div data-settings-anchor="main-profile"><ProfileSettingsSection /></div>
      ) : (
        <div data-settings-anchor="server-profiles">
          <ServerPicker selectedServerId={selectedServerId} open={profile.pickerOpen} setOpen={profile.setPickerOpen} />
        </div>
      )}
    </>
  );
}

function TabContent({ tab, selectedServerId, profile }: { tab: SettingsTab; selectedServerId?: string | number | null; profile: ProfileTabState }) {
  const { currentUser } = useShellUser();
  switch (tab) {
    case 'profile':
      return <ProfileTab selectedServerId={selectedServerId} profile={profile} />;
    case 'account':
      return (
        <>
          <AccountSection />
          <Block title="LEGAL">
            <div style={{ display: 'flex', gap: 16 }}>
              <a href={TERMS_URL} target="_blank" rel="noopener noreferrer" style={{ color: THEME.accent }}>Terms of Service</a>
              <a href={PRIVACY_URL} target="_blank" rel="noopener noreferrer" style={{ color: THEME.accent }}>Privacy Policy</a>
            </div>
          </Block>
        </>
      );
    case 'devices':
      return <div data-settings-anchor="trusted-devices"><DeviceManagementSection userId={currentUser?.id} /></div>;
    case 'content':
      return <ContentSafetySection />;
    case 'marketing':
      return <MarketingSection />;
    case 'appearance':
      return <AppearanceSettings />;
    case 'voice':
      return <VoiceSettingsSection />;
    default:
      // Sections of these tabs are supplied elsewhere; the tab keeps its place in the navigation.
      return <div data-settings-section={tab} />;
  }
}

export function SettingsScreen({ place, updatePlace }: { place: ShellPlace; updatePlace: UpdatePlace }) {
  const tab = settingsTabFrom(place.settingsTab);
  const compact = isCompactSettings(useWindowWidth());
  const detail = place.settingsDetailTab == null ? null : settingsTabFrom(place.settingsDetailTab);
  const [activeEntry, setActive] = useState('main-profile');
  const [profileMode, setProfileModeState] = useState<ProfileMode>('main');
  const [pickerOpen, setPickerOpen] = useState(false);
  // On the profile tab one section shows at a time: the highlight follows the mode.
  const active = tab === 'profile' ? (profileMode === 'server' ? 'server-profiles' : 'main-profile') : activeEntry;
  const setProfileMode = (mode: ProfileMode) => {
    setProfileModeState(mode);
    setPickerOpen(false);
  };
  const profile: ProfileTabState = { mode: profileMode, setMode: setProfileMode, pickerOpen, setPickerOpen };
  const content = useRef<HTMLDivElement | null>(null);
  const followTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const followPausedUntil = useRef(0);
  const { signOut } = useSessionActions();

  // The tab may change from outside (entry points): keep the active sub-entry when it belongs to it.
  useEffect(() => {
    setActive((current) => keptSubEntry(tab, current));
  }, [tab]);

  useEffect(() => () => {
    if (followTimer.current) clearTimeout(followTimer.current);
  }, []);

  const chooseTab = (next: SettingsTab) => {
    updatePlace(compact ? { settingsTab: next, settingsDetailTab: next } : { settingsTab: next });
    setActive(firstSubEntry(next));
    if (next === 'profile') setProfileMode(profileModeOf(firstSubEntry(next)));
    content.current?.scrollTo({ top: 0 });
  };

  const chooseSubEntry = (key: string) => {
    setActive(key);
    if (tab === 'profile') {
      setProfileMode(profileModeOf(key));
      content.current?.scrollTo({ top: 0 });
      return;
    }
    followPausedUntil.current = Date.now() + 700;
    window.dispatchEvent(new CustomEvent(SETTINGS_SUB_ENTRY_EVENT, { detail: key }));
    content.current?.scrollTo({ top: subEntryScrollTarget(tab, key, reportedOffsets(content.current, tab)), behavior: 'smooth' });
  };

  const onScroll = useCallback(() => {
    if (compact || tab === 'profile' || followTimer.current) return;
    followTimer.current = setTimeout(() => {
      followTimer.current = null;
      if (Date.now() < followPausedUntil.current || !content.current) return;
      const next = subEntryAtScroll(tab, content.current.scrollTop, reportedOffsets(content.current, tab));
      setActive((current) => (current === next ? current : next));
    }, SCROLL_FOLLOW_INTERVAL_MS);
  }, [compact, tab]);

  const leave = () => updatePlace(leaveSettingsPatch(place));
  const onSignOut = () => {
    leave();
    if (confirm('Sign Out', 'Are you sure?')) void signOut();
  };
  // Escape closes the detail, else the settings; pop-ups and dialogs that take Escape consume it first.
  const onEscape = useRef<() => void>(() => {});
  onEscape.current = () => {
    if (compact && detail) updatePlace({ settingsDetailTab: null });
    else leave();
  };
  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented || document.querySelector('[aria-modal="true"]')) return;
      event.preventDefault();
      onEscape.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const root = (children: ReactNode) => (
    <section
      data-main-view="settings"
      data-settings-layout={compact ? 'compact' : 'wide'}
      data-settings-tab={tab}
      aria-label="Settings"
      style={{ height: '100%', display: 'flex', flexDirection: compact ? 'column' : 'row', color: THEME.text, boxSizing: 'border-box', minHeight: 0 }}
    >
      {children}
    </section>
  );

  if (compact && !detail) {
    return root(
      <div data-settings-index style={{ overflowY: 'auto', padding: '8px 14px', flex: 1 }}>
        <header style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
          <button type="button" aria-label="Back to profile" style={backButton} onClick={leave}>‹</button>
          <h1 style={{ margin: 0, fontSize: 20, color: THEME.headerText }}>Settings</h1>
        </header>
        <div aria-hidden="true" style={{ margin: '10px 0', padding: '8px 12px', borderRadius: 10, background: GLASS.input, border: `1px solid ${GLASS.border}`, color: THEME.subtext, fontSize: 14 }}>Search</div>
        {SETTINGS_GROUPS.map((group) => (
          <div key={group.label}>
            <h2 style={groupLabel}>{group.label}</h2>
            <ul style={{ listStyle: 'none', margin: 0, padding: 4, borderRadius: 12, background: GLASS.card, border: `1px solid ${GLASS.border}` }}>
              {group.tabs.map((key) => (
                <li key={key}>
                  <button type="button" data-settings-row={key} style={{ ...navButton(false), display: 'flex', alignItems: 'center', gap: 10 }} onClick={() => chooseTab(key)}>
                    <span aria-hidden="true" style={{ width: 20, textAlign: 'center' }}>{TAB_ICONS[key]}</span>
                    <span style={{ flex: 1 }}>{SETTINGS_TABS[key].label}</span>
                    <span aria-hidden="true" style={{ color: THEME.subtext }}>›</span>
                  </button>
                </li>
              ))}
            </ul>
          </div>
        ))}
        <hr style={divider} />
        <button type="button" style={signOutButton} onClick={onSignOut}>Sign Out</button>
      </div>,
    );
  }

  const shown = compact && detail ? detail : tab;
  const body = (
    <div ref={content} data-settings-content onScroll={onScroll} style={{ flex: 1, minWidth: 0, minHeight: 0, overflowY: 'auto', padding: '0 20px 40px', position: 'relative' }}>
      <header style={{ display: 'flex', alignItems: 'center', gap: 6, padding: '16px 0 6px' }}>
        {compact ? <button type="button" aria-label="Back" style={backButton} onClick={() => updatePlace({ settingsDetailTab: null })}>‹</button> : null}
        <h1 data-settings-title style={{ margin: 0, fontSize: 20, color: THEME.headerText }}>{SETTINGS_TABS[shown].title}</h1>
      </header>
      <TabContent tab={shown} selectedServerId={place.selectedServerId} profile={profile} />
    </div>
  );
  if (compact) return root(body);

  return root(
    <>
      <nav aria-label="Settings sections" style={{ width: 230, flexShrink: 0, overflowY: 'auto', padding: '8px 8px 20px', borderRight: `1px solid ${GLASS.border}`, boxSizing: 'border-box' }}>
        {SETTINGS_GROUPS.map((group, i) => (
          <div key={group.label}>
            {i > 0 ? <hr style={divider} /> : null}
            <h2 style={groupLabel}>{group.label}</h2>
            <ul style={{ listStyle: 'none', margin: 0, padding: 0 }}>
              {group.tabs.map((key) => (
                <li key={key}>
                  <button type="button" data-settings-nav={key} aria-current={key === tab ? 'page' : undefined} style={navButton(key === tab)} onClick={() => chooseTab(key)}>
                    {SETTINGS_TABS[key].label}
                  </button>
                  {key === tab ? (
                    <ul aria-label={`${SETTINGS_TABS[key].label} sections`} style={{ listStyle: 'none', margin: '2px 0 6px 12px', padding: 0 }}>
                      {SETTINGS_TABS[key].subEntries.map((entry) => (
                        <li key={entry.key}>
                          <button
                            type="button"
                            data-settings-sub={entry.key}
                            aria-current={entry.key === active ? 'location' : undefined}
                            style={{
                              ...navButton(false),
                              fontSize: 13,
                              padding: '4px 10px',
                              borderLeft: `2px solid ${entry.key === active ? THEME.accent : 'transparent'}`,
                              borderRadius: 0,
                              color: entry.key === active ? THEME.headerText : THEME.subtext,
                            }}
                            onClick={() => chooseSubEntry(entry.key)}
                          >
                            {entry.label}
                          </button>
                        </li>
                      ))}
                    </ul>
                  ) : null}
                </li>
              ))}
            </ul>
          </div>
        ))}
        <hr style={divider} />
        <button type="button" style={signOutButton} onClick={onSignOut}>Sign Out</button>
      </nav>
      {body}
    </>,
  );
}
