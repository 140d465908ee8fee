// The device management list: its rows, their order and grouping, how each entry reads, which actions it
// offers and what each action asks and reports.

export interface ManagedDevice {
  id: number;
  device_id: string;
  label: string | null;
  device_role: string | null;
  storage_scope: string | null;
  last_user_agent: string | null;
  last_seen_at: string | null;
  created_at: string | null;
  is_active: boolean | null;
  revoked_at: string | null;
  blacklisted_at: string | null;
  available_key_packages: number | null;
  active_group_memberships: number | null;
}

export type DeviceAction = 'revoke' | 'reactivate' | 'blacklist' | 'delete';

export interface DeviceActionSpec {
  button: string;
  busy: string;
  title: string;
  message: (name: string) => string;
  confirmLabel: string;
  destructive: boolean;
  rpc: string;
  failureTitle: string;
  fallback: string;
}

export const DEVICE_ACTIONS: Record<DeviceAction, DeviceActionSpec> = {
  revoke: {
    button: 'Revoke',
    busy: 'Revoking...',
    title: 'Revoke device',
    message: (name) => `Revoke ${name}? This will stop that device from receiving new encrypted message sessions.`,
    confirmLabel: 'Revoke',
    destructive: true,
    rpc: 'revoke_my_device',
    failureTitle: 'Revoke failed',
    fallback: 'Could not revoke that device.',
  },
  delete: {
    button: 'Delete',
    busy: 'Deleting...',
    title: 'Delete device',
    message: (name) => `Delete ${name} from your device list? This only removes already-revoked device metadata.`,
    confirmLabel: 'Delete',
    destructive: true,
    rpc: 'delete_my_revoked_device',
    failureTitle: 'Delete failed',
    fallback: 'Could not delete that revoked device.',
  },
  reactivate: {
    button: 'Reactivate',
    busy: 'Reactivating...',
    title: 'Reactivate device',
    message: (name) => `Reactivate ${name}? The next time that device signs in, it can create fresh MLS keys again.`,
    confirmLabel: 'Reactivate',
    destructive: false,
    rpc: 'reactivate_my_device',
    failureTitle: 'Reactivate failed',
    fallback: 'Could not reactivate that device.',
  },
  blacklist: {
    button: 'Blacklist',
    busy: 'Blacklisting...',
    title: 'Blacklist device',
    message: (name) => `Blacklist ${name}? That saved device will be signed out and blocked until you reactivate it.`,
    confirmLabel: 'Blacklist',
    destructive: true,
    rpc: 'blacklist_my_device',
    failureTitle: 'Blacklist failed',
    fallback: 'Could not blacklist that device.',
  },
};

export const DEVICE_TEXTS = {
  section: 'DEVICE KEYS',
  hint: 'Primary keys stay on main device apps. Web logins use secondary keys so messages can sync without moving the primary key into the browser.',
  refresh: 'Refresh',
  loading: 'Loading devices...',
  emptyTitle: 'No devices yet',
  emptyHint: 'Your active devices will appear here after MLS initializes.',
  primaryGroup: 'PRIMARY DEVICES',
  primaryEmpty: 'Desktop and mobile primary devices will appear here.',
  webGroup: 'WEB SESSIONS',
  webHint:
    'Browser sessions follow browser storage rules. Clearing site data removes persisted web keys; incognito sessions disappear when the private window closes.',
  webEmpty: 'No secondary web sessions are active.',
  current: 'Current',
  loadFailedTitle: 'Device management unavailable',
  loadFailedFallback: 'Could not load your devices.',
} as const;

function sortKey(device: ManagedDevice): string {
  return device.last_seen_at || device.created_at || '';
}

/** Newest first by last seen time, else creation time (text order). */
export function sortManagedDevices(devices: readonly ManagedDevice[]): ManagedDevice[] {
  return [...devices].sort((a, b) => {
    const ka = sortKey(a);
    const kb = sortKey(b);
    return ka < kb ? 1 : ka > kb ? -1 : 0;
  });
}

export function groupManagedDevices(devices: readonly ManagedDevice[]): { primary: ManagedDevice[]; web: ManagedDevice[] } {
  return {
    primary: devices.filter((d) => d.device_role === 'primary'),
    web: devices.filter((d) => d.device_role !== 'primary'),
  };
}

export type DeviceIcon = 'monitor' | 'phone' | 'globe';
export type DeviceStatus = 'Active' | 'Revoked' | 'Blacklisted';

export function isDeviceActive(device: ManagedDevice): boolean {
  return !!device.is_active && !device.revoked_at && !device.blacklisted_at;
}

export function deviceStatus(device: ManagedDevice): DeviceStatus {
  if (device.blacklisted_at) return 'Blacklisted';
  return isDeviceActive(device) ? 'Active' : 'Revoked';
}

export function deviceIcon(device: ManagedDevice): DeviceIcon {
  const text = (device.label || device.device_id || '').toLowerCase();
  if (device.device_role === 'primary' || ['desktop', 'windows', 'macos', 'linux'].some((word) => text.includes(word))) {
    return 'monitor';
  }
  const id = device.device_id || '';
  if (id.startsWith('ios-') || id.startsWith('android-')) return 'phone';
  return 'globe';
}

export function deviceTitle(device: ManagedDevice): string {
  if (device.label) return device.label;
  return device.device_role === 'primary' ? 'Primary device' : 'Web session';
}

export function deviceSubtitle(device: ManagedDevice): string {
  if (device.label) return device.device_role === 'primary' ? 'Main app connection' : 'Browser connection';
  return device.last_user_agent || device.device_id;
}

/** Short month, day, hour and two-digit minute in local time; "Never" without a time, "Unknown" when unreadable. */
export function formatLastSeen(value: string | null | undefined, locale?: string): string {
  if (!value) return 'Never';
  const time = new Date(value);
  if (Number.isNaN(time.getTime())) return 'Unknown';
  return time.toLocaleString(locale, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}

/** The name a confirmation uses: the label, else the device identifier. */
export function deviceName(device: ManagedDevice): string {
  return device.label || device.device_id;
}

/** Actions offered for a device; never any for this device itself. */
export function deviceActions(device: ManagedDevice, currentDevicePk: number | null): DeviceAction[] {
  if (currentDevicePk != null && device.id === currentDevicePk) return [];
  if (isDeviceActive(device)) return ['revoke'];
  return device.blacklisted_at ? ['reactivate', 'delete'] : ['reactivate', 'blacklist', 'delete'];
}

export interface DeviceEntryView {
  icon: DeviceIcon;
  title: string;
  isCurrent: boolean;
  subtitle: string;
  keyRole: string;
  keyPackages: string;
  lastSeen: string;
  messageGroups: number;
  storage: string;
  status: DeviceStatus;
  actions: DeviceAction[];
}

export function deviceEntryView(device: ManagedDevice, currentDevicePk: number | null): DeviceEntryView {
  return {
    icon: deviceIcon(device),
    title: deviceTitle(device),
    isCurrent: currentDevicePk != null && device.id === currentDevicePk,
    subtitle: deviceSubtitle(device),
    keyRole: device.device_role === 'primary' ? 'Primary key holder' : 'Secondary key',
    keyPackages: `${device.available_key_packages ?? 0} available key packages`,
    lastSeen: formatLastSeen(device.last_seen_at),
    messageGroups: device.active_group_memberships ?? 0,
    storage: device.storage_scope === 'browser_session' ? 'Browser session' : 'Device storage',
    status: deviceStatus(device),
    actions: deviceActions(device, currentDevicePk),
  };
}
