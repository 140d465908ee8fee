import { describe, expect, it } from 'vitest';
import { deviceEntryView, formatLastSeen, groupManagedDevices, sortManagedDevices, type ManagedDevice } from './deviceList';

function device(overrides: Partial<ManagedDevice>): ManagedDevice {
  return {
    id: 1,
    device_id: 'web-1',
    label: null,
    device_role: 'secondary',
    storage_scope: 'browser_session',
    last_user_agent: null,
    last_seen_at: null,
    created_at: null,
    is_active: true,
    revoked_at: null,
    blacklisted_at: null,
    available_key_packages: null,
    active_group_memberships: null,
    ...overrides,
  };
}

const T = '2026-12-01T10:00:00+00:00';

describe('device entries', () => {
  it.each([
    ['labelled web session', device({ label: 'Firefox on Linux' }), { icon: 'monitor', title: 'Firefox on Linux', subtitle: 'Browser connection', keyRole: 'Secondary key', storage: 'Browser session', status: 'Active', actions: ['revoke'] }],
    ['unlabelled web session', device({ last_user_agent: 'Agent/1' }), { icon: 'globe', title: 'Web session', subtitle: 'Agent/1' }],
    ['bare device', device({ device_id: 'web-abc' }), { subtitle: 'web-abc', keyPackages: '0 available key packages', messageGroups: 0, lastSeen: 'Never' }],
    ['labelled primary', device({ device_role: 'primary', label: 'Halvane Desktop on Windows', storage_scope: 'persistent', available_key_packages: 3, active_group_memberships: 2 }), { icon: 'monitor', subtitle: 'Main app connection', keyRole: 'Primary key holder', keyPackages: '3 available key packages', messageGroups: 2, storage: 'Device storage' }],
    ['unlabelled primary', device({ device_role: 'primary' }), { icon: 'monitor', title: 'Primary device' }],
    ['phone by identifier', device({ device_id: 'android-1', label: 'Halvane Android app' }), { icon: 'phone' }],
    ['revoked', device({ is_active: false, revoked_at: T }), { status: 'Revoked', actions: ['reactivate', 'blacklist', 'delete'] }],
    ['inactive without marks', device({ is_active: false }), { status: 'Revoked', actions: ['reactivate', 'blacklist', 'delete'] }],
    ['blacklisted', device({ is_active: false, blacklisted_at: T }), { status: 'Blacklisted', actions: ['reactivate', 'delete'] }],
    ['unreadable last seen', device({ last_seen_at: 'not a time' }), { lastSeen: 'Unknown' }],
  ])('%s', (_name, entry, expected) => {
    expect(deviceEntryView(entry, 99)).toMatchObject(expected);
  });

  it('never offers actions on the current device, whatever its state', () => {
    for (const d of [device({ id: 5 }), device({ id: 5, is_active: false, revoked_at: T }), device({ id: 5, blacklisted_at: T })]) {
      const view = deviceEntryView(d, 5);
      expect(view.isCurrent).toBe(true);
      expect(view.actions).toEqual([]);
    }
  });

  it('shows the last seen time as short month, day, hour and minute', () => {
    expect(formatLastSeen('2026-03-05T09:07:00', 'en-US')).toBe('Mar 5, 9:07 AM');
  });
});

describe('device list order and groups', () => {
  it('sorts by last seen, else creation time, newest first, and groups primary devices apart', () => {
    const list = [
      device({ id: 1, created_at: '2026-01-01T00:00:00+00:00' }),
      device({ id: 2, last_seen_at: '2026-03-01T00:00:00+00:00', created_at: '2025-01-01T00:00:00+00:00' }),
      device({ id: 3 }),
      device({ id: 4, device_role: 'primary', created_at: '2026-02-01T00:00:00+00:00' }),
    ];
    const sorted = sortManagedDevices(list);
    expect(sorted.map((d) => d.id)).toEqual([2, 4, 1, 3]);
    const { primary, web } = groupManagedDevices(sorted);
    expect(primary.map((d) => d.id)).toEqual([4]);
    expect(web.map((d) => d.id)).toEqual([2, 1, 3]);
  });
});
