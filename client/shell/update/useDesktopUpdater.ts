// Desktop self-update state as the headers show it. Stays "idle" until the host's update checks are wired.

export type DesktopUpdateStatus = 'idle' | 'checking' | 'available' | 'installing' | 'error';

export interface DesktopUpdater {
  status: DesktopUpdateStatus;
  hasUpdate: boolean;
  isInstalling: boolean;
  version: string | null;
  installUpdate: () => void;
}

const IDLE: DesktopUpdater = { status: 'idle', hasUpdate: false, isInstalling: false, version: null, installUpdate: () => {} };

export function useDesktopUpdater(): DesktopUpdater {
  return IDLE;
}
