import { describe, expect, it } from 'vitest';
import {
  isCompactSettings,
  keptSubEntry,
  openSettingsPatch,
  preselectedServerId,
  profileModeOf,
  settingsTabFrom,
  subEntryAtScroll,
  subEntryScrollTarget,
} from './settingsModel';

describe('scroll-following highlight', () => {
  it.each([
    ['appearance', 0, undefined, 'themes'],
    ['appearance', 959, undefined, 'panel-opacity'],
    ['appearance', 960, undefined, 'primary-accent'],
    ['appearance', 100000, undefined, 'appearance-source'],
    ['appearance', 500, { background: 700 }, 'themes'],
    ['account', 119, undefined, 'email'],
    ['account', 120, undefined, 'password'],
    ['account', 600, { password: 300, billing: 500, 'account-info': 900 }, 'billing'],
    ['marketing', 5000, undefined, 'email-updates'],
  ] as const)('%s at %d (reported %j) highlights %s', (tab, y, reported, expected) => {
    expect(subEntryAtScroll(tab, y, reported)).toBe(expected);
  });

  it.each([
    ['devices', 'keys', undefined, 230],
    ['appearance', 'font', undefined, 2230],
    ['appearance', 'font', { font: 1800 }, 1800],
    ['account', 'nope', undefined, 0],
    ['account', 'danger-zone', { 'danger-zone': Number.NaN }, 1150],
  ] as const)('choosing %s/%s scrolls to its offset', (tab, key, reported, expected) => {
    expect(subEntryScrollTarget(tab, key, reported)).toBe(expected);
  });
});

describe('tab and layout choice', () => {
  it.each([
    [undefined, 'account'],
    ['voice', 'voice'],
    ['profile', 'profile'],
    ['__proto__', 'account'],
    ['toString', 'account'],
    [42, 'account'],
  ])('tab from %j is %s', (value, tab) => {
    expect(settingsTabFrom(value)).toBe(tab);
  });

  it('keeps the active sub-entry only when it belongs to the new tab', () => {
    expect(keptSubEntry('appearance', 'font')).toBe('font');
    expect(keptSubEntry('voice', 'font')).toBe('devices');
    expect(keptSubEntry('profile', 'email')).toBe('main-profile');
  });

  it('entry points open on their tab; the plain settings action keeps the current tab with the detail closed', () => {
    expect(openSettingsPatch('voice')).toEqual({ mainContentView: 'settings', settingsTab: 'voice', settingsDetailTab: 'voice' });
    expect(openSettingsPatch()).toEqual({ mainContentView: 'settings', settingsDetailTab: null });
  });

  it('is compact below 720 points', () => {
    expect([719, 720].map(isCompactSettings)).toEqual([true, false]);
  });
});

describe('profile tab', () => {
  it.each([
    ['last chosen wins', 's2', 's3', ['s1', 's2', 's3'], 's2'],
    ['then the shell selection', null, 3, [1, 2, 3], '3'],
    ['a left server is skipped', 'gone', 's3', ['s1', 's3'], 's3'],
    ['then the first server', 'gone', 'also-gone', ['s1', 's2'], 's1'],
    ['no servers', 's1', 's1', [], null],
  ] as const)('preselects the server: %s', (_, last, shell, ids, expected) => {
    expect(preselectedServerId(last, shell, ids)).toBe(expected);
  });

  it('maps sub-entries to the mode they show', () => {
    expect(['main-profile', 'server-profiles', 'unknown'].map(profileModeOf)).toEqual(['main', 'server', 'main']);
  });
});
