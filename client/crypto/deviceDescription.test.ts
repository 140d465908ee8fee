import { describe, expect, it } from 'vitest';
import { browserName, describeDevice, operatingSystemName } from './deviceDescription';

const UA = {
  chromeLinux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36',
  headless: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0.0.0 Safari/537.36',
  chromium: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chromium/119.0 Chrome/119.0 Safari/537.36',
  edgeWindows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0',
  operaMac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 OPR/106.0',
  firefoxLinux: 'Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0',
  safariMac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15',
  safariIphone: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1',
  // Mobile agents also name a desktop system ("like Mac OS X", "Linux; Android").
  chromeAndroid: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36',
  webkitGtk: 'Mozilla/5.0 (X11; Ubuntu; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15',
  unknown: 'curl/8.5.0',
};

describe('operating system and browser names', () => {
  it.each([
    ['windows', null, 'Windows'],
    ['macos', null, 'macOS'],
    ['linux', UA.edgeWindows, 'Linux'],
    ['freebsd', null, 'Freebsd'],
    [null, UA.edgeWindows, 'Windows'],
    [null, UA.operaMac, 'macOS'],
    [null, UA.safariIphone, 'iOS'],
    [null, UA.chromeLinux, 'Linux'],
    [null, UA.chromeAndroid, 'Android'],
    [null, 'Mozilla/5.0 (iPad; CPU OS 17_1)', 'iOS'],
    [null, 'Mozilla/5.0 (ANDROID 14)', 'Android'],
    [null, 'mozilla/5.0 (x11; LINUX x86_64)', 'Linux'],
    [null, UA.unknown, null],
    [null, null, null],
  ])('host os %s, agent %s → %s', (hostOs, userAgent, expected) => {
    expect(operatingSystemName(hostOs, userAgent)).toBe(expected);
  });

  it.each([
    [UA.edgeWindows, 'Edge'],
    [UA.operaMac, 'Opera'],
    [UA.firefoxLinux, 'Firefox'],
    [UA.chromeLinux, 'Chrome'],
    [UA.headless, 'Chrome'],
    [UA.chromium, 'Browser'],
    [UA.safariMac, 'Safari'],
    [UA.webkitGtk, 'Safari'],
    [UA.unknown, 'Browser'],
    [null, 'Browser'],
  ])('%s → %s', (userAgent, expected) => {
    expect(browserName(userAgent)).toBe(expected);
  });
});

describe('describeDevice', () => {
  const base = { platformInfo: null, isDesktopHost: false, buildTarget: 'web', userAgent: UA.chromeLinux };
  it.each([
    ['browser', base, { kind: 'web', device_role: 'secondary', storage_scope: 'browser_session', label: 'Chrome on Linux' }],
    ['browser without a known system', { ...base, userAgent: UA.unknown }, { kind: 'web', label: 'Browser' }],
    [
      'desktop host with platform info',
      { ...base, platformInfo: { family: 'desktop', os: 'windows' }, userAgent: UA.webkitGtk },
      { kind: 'desktop', device_role: 'primary', storage_scope: 'persistent', label: 'Halvane Desktop on Windows' },
    ],
    ['desktop bridge without platform info: system from the agent', { ...base, isDesktopHost: true, userAgent: UA.webkitGtk }, { kind: 'desktop', label: 'Halvane Desktop on Linux' }],
    ['desktop without any system', { ...base, isDesktopHost: true, userAgent: null }, { kind: 'desktop', label: 'Halvane Desktop', last_user_agent: null }],
    ['platform info of another family is ignored', { ...base, platformInfo: { family: 'mobile', os: 'ios' } }, { kind: 'web', label: 'Chrome on Linux' }],
    ['platform info without an os is ignored', { ...base, platformInfo: { family: 'desktop', os: '' } }, { kind: 'web' }],
    ['another build target', { ...base, buildTarget: 'android' }, { kind: 'android', device_role: 'primary', storage_scope: 'persistent', label: 'Halvane Android app' }],
  ])('%s', (_name, input, expected) => {
    expect(describeDevice(input)).toMatchObject(expected);
  });

  it('keeps the user agent text', () => {
    expect(describeDevice(base).last_user_agent).toBe(UA.chromeLinux);
  });
});
