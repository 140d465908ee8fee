// What a device says about itself when it registers: platform kind, role, storage scope and label.

import { IS_DESKTOP_HOST, isDesktopHostRuntime } from '../runtime/host';
import { getDesktopPlatformInfo, type DesktopPlatformInfo } from '../runtime/hostBridge';
import { osTarget } from '../runtime/platform';

export const DESKTOP_PLATFORM_GLOBAL = '__HALVANE_DESKTOP_PLATFORM__';

export interface DeviceDescription {
  kind: string;
  device_role: 'primary' | 'secondary';
  storage_scope: 'persistent' | 'browser_session';
  label: string;
  last_user_agent: string | null;
}

export function isDesktopPlatformInfo(value: unknown): value is DesktopPlatformInfo {
  if (!value || typeof value !== 'object') return false;
  const info = value as Record<string, unknown>;
  return info.family === 'desktop' && typeof info.os === 'string' && info.os.length > 0;
}

function capitalize(text: string): string {
  return text ? text[0].toUpperCase() + text.slice(1) : text;
}

const HOST_OS_NAMES: Record<string, string> = { windows: 'Windows', macos: 'macOS', linux: 'Linux' };

// First match wins. Mobile systems come before the desktop ones their agents also name ("like Mac OS X",
// "Linux; Android"), or they could never match.
const USER_AGENT_OS: Array<[RegExp, string]> = [
  [/windows/i, 'Windows'],
  [/iphone|ipad|ipod/i, 'iOS'],
  [/android/i, 'Android'],
  [/macintosh|mac os x/i, 'macOS'],
  [/linux/i, 'Linux'],
];

/** The system's name: from the host's `os` when known, else from the user agent; null when neither tells. */
export function operatingSystemName(hostOs: string | null | undefined, userAgent: string | null | undefined): string | null {
  if (hostOs) return HOST_OS_NAMES[hostOs] ?? capitalize(hostOs);
  if (!userAgent) return null;
  for (const [pattern, name] of USER_AGENT_OS) if (pattern.test(userAgent)) return name;
  return null;
}

export function browserName(userAgent: string | null | undefined): string {
  const ua = userAgent ?? '';
  if (ua.includes('Edg/')) return 'Edge';
  if (ua.includes('OPR/')) return 'Opera';
  if (ua.includes('Firefox/')) return 'Firefox';
  if (ua.includes('Chrome/') && !ua.includes('Chromium')) return 'Chrome';
  if (ua.includes('Safari/') && !ua.includes('Chrome/')) return 'Safari';
  return 'Browser';
}

export interface DescriptionInput {
  platformInfo: DesktopPlatformInfo | null;
  isDesktopHost: boolean;
  buildTarget: string;
  userAgent: string | null;
}

export function describeDevice({ platformInfo, isDesktopHost, buildTarget, userAgent }: DescriptionInput): DeviceDescription {
  const info = isDesktopPlatformInfo(platformInfo) ? platformInfo : null;
  const kind = info || isDesktopHost ? 'desktop' : buildTarget;
  const system = operatingSystemName(info?.os ?? null, userAgent);
  const onSystem = system ? ` on ${system}` : '';
  let label: string;
  if (kind === 'web') label = `${browserName(userAgent)}${onSystem}`;
  else if (kind === 'desktop') label = `Halvane Desktop${onSystem}`;
  else label = `Halvane ${capitalize(buildTarget)} app`;
  return {
    kind,
    device_role: kind === 'web' ? 'secondary' : 'primary',
    storage_scope: kind === 'web' ? 'browser_session' : 'persistent',
    label,
    last_user_agent: userAgent || null,
  };
}

let knownPlatformInfo: DesktopPlatformInfo | null = null;

/** The host's platform information: the page global, else the host command; kept for the run once found. */
export async function resolveDesktopPlatformInfo(): Promise<DesktopPlatformInfo | null> {
  if (knownPlatformInfo) return knownPlatformInfo;
  const global = typeof window === 'undefined' ? undefined : (window as unknown as Record<string, unknown>)[DESKTOP_PLATFORM_GLOBAL];
  if (isDesktopPlatformInfo(global)) {
    knownPlatformInfo = { family: global.family, os: global.os };
  } else if (isDesktopHostRuntime()) {
    try {
      const answer = await getDesktopPlatformInfo();
      if (isDesktopPlatformInfo(answer)) knownPlatformInfo = { family: answer.family, os: answer.os };
    } catch (error) {
      console.warn('[MLS] Desktop platform information unavailable', error);
    }
  }
  return knownPlatformInfo;
}

/** The description of this device, computed at each registration. */
export async function describeThisDevice(): Promise<DeviceDescription> {
  const userAgent = typeof navigator !== 'undefined' && typeof navigator.userAgent === 'string' ? navigator.userAgent : null;
  return describeDevice({
    platformInfo: await resolveDesktopPlatformInfo(),
    isDesktopHost: IS_DESKTOP_HOST,
    buildTarget: osTarget,
    userAgent,
  });
}
