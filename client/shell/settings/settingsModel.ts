// The settings screen's tabs, sub-entries and the scroll-following highlight (no rendering here).

export type SettingsTab = 'profile' | 'account' | 'devices' | 'content' | 'marketing' | 'appearance' | 'voice';

export interface SubEntry {
  key: string;
  label: string;
  /** Where the section sits when it reports nothing. */
  fallback?: number;
}

export interface TabInfo {
  key: SettingsTab;
  label: string;
  title: string;
  subEntries: SubEntry[];
}

export const DEFAULT_SETTINGS_TAB: SettingsTab = 'account';
export const COMPACT_SETTINGS_WIDTH = 720;
/** Scroll events closer together than this are dropped. */
export const SCROLL_FOLLOW_INTERVAL_MS = 80;
const FOLLOW_LEAD = 110;
const DEFAULT_STEP = 230;

const entries = (...pairs: [string, string, number?][]): SubEntry[] =>
  pairs.map(([key, label, fallback]) => (fallback === undefined ? { key, label } : { key, label, fallback }));

export const SETTINGS_TABS: Record<SettingsTab, TabInfo> = {
  profile: { key: 'profile', label: 'My Profile', title: 'My Profile', subEntries: entries(['main-profile', 'Main Profile'], ['server-profiles', 'Server Profiles']) },
  account: {
    key: 'account',
    label: 'Account',
    title: 'My Account',
    subEntries: entries(['email', 'Email'], ['password', 'Password'], ['billing', 'Billing'], ['account-info', 'Account Info'], ['legal', 'Legal'], ['danger-zone', 'Danger Zone']),
  },
  devices: { key: 'devices', label: 'Device Management', title: 'Device Management', subEntries: entries(['trusted-devices', 'Trusted Devices'], ['keys', 'Key Tier']) },
  content: { key: 'content', label: 'Content & Safety', title: 'Content & Safety', subEntries: entries(['age-range', 'Age Range'], ['nsfw', 'NSFW Content']) },
  marketing: { key: 'marketing', label: 'Marketing', title: 'Marketing', subEntries: entries(['email-updates', 'Email Updates']) },
  appearance: {
    key: 'appearance',
    label: 'Appearance',
    title: 'Appearance',
    subEntries: entries(
      ['themes', 'Themes', 0],
      ['background', 'Background', 430],
      ['panel-color', 'Panel Color', 670],
      ['panel-opacity', 'Panel Opacity', 850],
      ['primary-accent', 'Primary Accent', 1070],
      ['secondary-accent', 'Secondary Accent', 1250],
      ['header-text', 'Header Text', 1430],
      ['text', 'Text', 1610],
      ['subtext', 'Subtext', 1790],
      ['message-motion', 'Message Motion', 1970],
      ['font', 'Font', 2230],
      ['options', 'Options', 2510],
      ['appearance-source', 'Source', 2730],
    ),
  },
  voice: { key: 'voice', label: 'Voice & Video', title: 'Voice & Video', subEntries: entries(['devices', 'Devices'], ['input', 'Input'], ['output', 'Output'], ['video', 'Video'], ['advanced', 'Advanced']) },
};

export const SETTINGS_GROUPS: { label: string; tabs: SettingsTab[] }[] = [
  { label: 'PROFILE', tabs: ['profile'] },
  { label: 'ACCOUNT SETTINGS', tabs: ['account', 'devices', 'content', 'marketing'] },
  { label: 'APP SETTINGS', tabs: ['appearance', 'voice'] },
];

export const SIGN_OUT_COLOR = '#FF3B30';

export function isSettingsTab(value: unknown): value is SettingsTab {
  return typeof value === 'string' && Object.prototype.hasOwnProperty.call(SETTINGS_TABS, value);
}

/** A tab named by a query, a stored place or an entry point; anything else is the default tab. */
export function settingsTabFrom(value: unknown): SettingsTab {
  return isSettingsTab(value) ? value : DEFAULT_SETTINGS_TAB;
}

export function firstSubEntry(tab: SettingsTab): string {
  return SETTINGS_TABS[tab].subEntries[0]?.key ?? tab;
}

/** The active sub-entry after the tab changed by other means than choosing it. */
export function keptSubEntry(tab: SettingsTab, active: string): string {
  return SETTINGS_TABS[tab].subEntries.some((entry) => entry.key === active) ? active : firstSubEntry(tab);
}

export function isCompactSettings(width: number): boolean {
  return width < COMPACT_SETTINGS_WIDTH;
}

/** Offsets of the tab's sub-entries: reported positions, else the fixed fallback, else 230 × i. */
export function subEntryOffsets(tab: SettingsTab, reported: Readonly<Record<string, number>> = {}): number[] {
  return SETTINGS_TABS[tab].subEntries.map((entry, i) => {
    if (i === 0) return 0;
    const at = reported[entry.key];
    if (typeof at === 'number' && Number.isFinite(at)) return at;
    return entry.fallback ?? DEFAULT_STEP * i;
  });
}

/** Where choosing a sub-entry scrolls to; an unknown key counts as the first. */
export function subEntryScrollTarget(tab: SettingsTab, key: string, reported?: Readonly<Record<string, number>>): number {
  const index = Math.max(0, SETTINGS_TABS[tab].subEntries.findIndex((entry) => entry.key === key));
  return subEntryOffsets(tab, reported)[index] ?? 0;
}

/** The sub-entry to highlight at scroll position y: the last one whose offset is at most y + 110. */
export function subEntryAtScroll(tab: SettingsTab, y: number, reported?: Readonly<Record<string, number>>): string {
  const list = SETTINGS_TABS[tab].subEntries;
  if (!list.length) return tab;
  const offsets = subEntryOffsets(tab, reported);
  let found = 0;
  offsets.forEach((offset, i) => {
    if (offset <= y + FOLLOW_LEAD) found = i;
  });
  return list[found].key;
}

/** The place change of an entry point: the settings on the given tab (its detail open in the compact layout),
 * or on the current tab with the detail closed. */
export function openSettingsPatch(tab?: SettingsTab): { mainContentView: 'settings'; settingsTab?: SettingsTab; settingsDetailTab: SettingsTab | null } {
  return tab ? { mainContentView: 'settings', settingsTab: tab, settingsDetailTab: tab } : { mainContentView: 'settings', settingsDetailTab: null };
}

export type ProfileMode = 'main' | 'server';

/** The profile tab's mode a sub-entry belongs to. */
export function profileModeOf(subEntry: string): ProfileMode {
  return subEntry === 'server-profiles' ? 'server' : 'main';
}

type ServerKey = string | number | null | undefined;

/** The server the per-server picker starts on: the one last chosen there, else the shell's selected server,
 * else the first of the user's servers; a server the user is no longer in is skipped. */
export function preselectedServerId(lastChosen: ServerKey, shellSelected: ServerKey, serverIds: readonly (string | number)[]): string | null {
  const ids = serverIds.map(String);
  for (const candidate of [lastChosen, shellSelected]) {
    if (candidate != null && ids.includes(String(candidate))) return String(candidate);
  }
  return ids[0] ?? null;
}
