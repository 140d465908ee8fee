// The shell's server list: loaded at entry and kept current; after the first load a server is selected when
// none is.

import { useEffect, useRef } from 'react';
import { loadBackend } from '../backend/loadBackend';
import type { ShellPlace, UpdatePlace } from '../shell/useShellPlace';
import { reloadMyServers, watchMyServers } from './serverStore';

/** `place` is null until the shell has restored its navigation state. */
export function useMyServers(userId: string | null | undefined, place: ShellPlace | null, updatePlace: UpdatePlace): void {
  const restored = place != null;
  useEffect(() => {
    if (!userId || !restored) return;
    let stop: (() => void) | null = null;
    let active = true;
    void loadBackend().then(async (client) => {
      if (!active) return;
      stop = watchMyServers(client, userId);
      const servers = await reloadMyServers(client, userId);
      if (active && servers.length > 0) {
        updatePlace((current) => (current.selectedServerId == null ? { selectedServerId: servers[0].id } : {}));
      }
    });
    return () => {
      active = false;
      stop?.();
    };
  }, [userId, restored, updatePlace]);
}
