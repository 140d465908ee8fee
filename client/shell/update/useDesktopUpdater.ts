// Desktop self-update state as the headers show it.

import { useEffect, useSyncExternalStore } from 'react';
import { desktopUpdater, type DesktopUpdaterService, type DesktopUpdateStatus } from './desktopUpdater';

export type { DesktopUpdateStatus } from './desktopUpdater';

export interface DesktopUpdater {
  status: DesktopUpdateStatus;
  hasUpdate: boolean;
  isInstalling: boolean;
  version: string | null;
  installUpdate: () => void;
}

export function useDesktopUpdater(service: DesktopUpdaterService = desktopUpdater): DesktopUpdater {
  const { status, version } = useSyncExternalStore(service.subscribe, service.getState);
  useEffect(() => service.retain(), [service]);
  return {
    status,
    hasUpdate: status === 'available' || status === 'installing',
    isInstalling: status === 'installing',
    version,
    installUpdate: () => void service.installUpdate(),
  };
}
