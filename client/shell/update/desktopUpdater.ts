// Desktop self-update state: one checker for the whole shell, checking at once and every 30 minutes
// while any header shows the badge. In a browser it stays "idle" and checks nothing.

import { isDesktopHostRuntime } from '../../runtime/host';
import type { Update } from '../../runtime/updater';

export const DESKTOP_UPDATE_CHECK_INTERVAL_MS = 1_800_000;

export type DesktopUpdateStatus = 'idle' | 'checking' | 'available' | 'installing' | 'error';

export interface DesktopUpdateState {
  status: DesktopUpdateStatus;
  version: string | null;
}

type UpdateHandle = Pick<Update, 'version' | 'downloadAndInstall' | 'close'>;

export interface DesktopUpdaterDeps {
  isDesktop: () => boolean;
  check: () => Promise<UpdateHandle | null>;
  relaunch: () => Promise<void>;
  log: (text: string, error: unknown) => void;
}

const defaultDeps: DesktopUpdaterDeps = {
  isDesktop: isDesktopHostRuntime,
  check: async () => (await import('../../runtime/updater')).check(),
  relaunch: async () => (await import('../../runtime/process')).relaunch(),
  log: (text, error) => console.warn(text, error),
};

export function createDesktopUpdater(deps: DesktopUpdaterDeps = defaultDeps) {
  let state: DesktopUpdateState = { status: 'idle', version: null };
  let handle: UpdateHandle | null = null;
  let users = 0;
  let timer: ReturnType<typeof setInterval> | null = null;
  let pendingStop: ReturnType<typeof setTimeout> | null = null;
  const listeners = new Set<() => void>();

  const set = (patch: Partial<DesktopUpdateState>) => {
    state = { ...state, ...patch };
    listeners.forEach((listener) => listener());
  };
  const installing = () => state.status === 'installing';
  const drop = (next: UpdateHandle | null) => {
    if (handle && handle !== next) handle.close().catch(() => {});
    handle = next;
  };

  async function checkNow(): Promise<void> {
    if (!installing()) set({ status: 'checking' });
    try {
      const update = await deps.check();
      // An installation under way keeps its handle and its status.
      if (installing()) {
        if (update && update !== handle) update.close().catch(() => {});
        return;
      }
      drop(update);
      set(update ? { status: 'available', version: update.version ?? null } : { status: 'idle', version: null });
    } catch (error) {
      deps.log('Could not check for desktop update', error);
      if (!installing()) set({ status: 'error' });
    }
  }

  async function installUpdate(): Promise<void> {
    if (!handle || installing()) return;
    set({ status: 'installing' });
    try {
      await handle.downloadAndInstall();
      await deps.relaunch();
    } catch (error) {
      deps.log('Could not install desktop update', error);
      set({ status: 'available' });
    }
  }

  function stop() {
    if (timer) clearInterval(timer);
    timer = null;
  }

  return {
    getState: () => state,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    checkNow,
    installUpdate,
    /** Keeps the periodic check running while held; the last release (after a tick) stops it. */
    retain(): () => void {
      if (!deps.isDesktop()) return () => {};
      users += 1;
      if (pendingStop) clearTimeout(pendingStop);
      pendingStop = null;
      if (!timer) {
        void checkNow();
        timer = setInterval(() => void checkNow(), DESKTOP_UPDATE_CHECK_INTERVAL_MS);
      }
      return () => {
        users -= 1;
        if (users > 0) return;
        // A header variant replacing another releases and retains in one commit: keep the timer.
        pendingStop = setTimeout(() => {
          pendingStop = null;
          if (users === 0) stop();
        }, 0);
      };
    },
  };
}

export type DesktopUpdaterService = ReturnType<typeof createDesktopUpdater>;

export const desktopUpdater: DesktopUpdaterService = createDesktopUpdater();
