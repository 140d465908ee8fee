// The signed-in user's own presence: choosing it, the custom status, the heartbeat, leaving.

import { useCallback, useEffect } from 'react';
import type { SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import { LOGIN_ROUTE } from '../backend/sessionGates';
import { BACKEND_PUBLISHABLE_KEY, BACKEND_URL } from '../runtime/config';
import { endAccountScope, onAccountScopeEnd } from '../runtime/accountScope';
import { useAppNavigation } from '../runtime/navigation';
import { useShellUser } from '../runtime/shellUser';
import { PRESENCE_HEARTBEAT_MS, normalizeStatusMessage } from './presence';

let deps: { backend: () => Promise<SupabaseClient> } = { backend: loadBackend };

export function configurePresenceSession(overrides: Partial<typeof deps>): void {
  deps = { ...deps, ...overrides };
}

// The presence this page last wrote for its user: a changed own row carrying another value came from
// another device.
let lastWrittenPresence: string | null = 'online';

onAccountScopeEnd(() => noteWrittenPresence('online'));

export function noteWrittenPresence(presence: string | null): void {
  lastWrittenPresence = presence;
}

export function lastWrittenOwnPresence(): string | null {
  return lastWrittenPresence;
}

async function writeOwnRow(userId: string, columns: Record<string, unknown>): Promise<void> {
  // Write errors are not examined: the next heartbeat or reload puts things right.
  try {
    const client = await deps.backend();
    const { error } = await client.from('users').update(columns).eq('auth_id', userId);
    if (error) console.warn('[Presence] Failed to write presence', error.message);
  } catch (error) {
    console.warn('[Presence] Failed to write presence', error);
  }
}

export function writePresence(userId: string, presence: string | null, now: () => Date = () => new Date()): Promise<void> {
  noteWrittenPresence(presence);
  return writeOwnRow(userId, presence === null ? { presence: null } : { presence, last_seen: now().toISOString() });
}

export function writeStatusMessage(userId: string, text: string | null): Promise<void> {
  return writeOwnRow(userId, { status_message: text });
}

export function writeHeartbeat(userId: string, now: () => Date = () => new Date()): Promise<void> {
  return writeOwnRow(userId, { last_seen: now().toISOString() });
}

/** Heartbeat: `last_seen` at once and every minute while the user stays signed in here. */
export function startPresenceHeartbeat(userId: string, periodMs = PRESENCE_HEARTBEAT_MS): () => void {
  void writeHeartbeat(userId);
  const timer = setInterval(() => void writeHeartbeat(userId), periodMs);
  return () => clearInterval(timer);
}

export function usePresenceHeartbeat(authId: string | null | undefined): void {
  useEffect(() => {
    if (!authId) return;
    return startPresenceHeartbeat(authId);
  }, [authId]);
}

/**
 * The window closing or reloading: `presence` = null, sent so that it outlives the page. The session's
 * access token comes from the Backend library's stored session.
 */
export function writeOfflineOnUnload(userId: string, accessToken: string | null): void {
  if (!accessToken) return;
  noteWrittenPresence(null);
  try {
    void fetch(`${BACKEND_URL}/rest/v1/users?auth_id=eq.${encodeURIComponent(userId)}`, {
      method: 'PATCH',
      keepalive: true,
      headers: {
        apikey: BACKEND_PUBLISHABLE_KEY,
        Authorization: `Bearer ${accessToken}`,
        'Content-Type': 'application/json',
        Prefer: 'return=minimal',
      },
      body: JSON.stringify({ presence: null }),
    }).catch(() => undefined);
  } catch {
    // The page is going away.
  }
}

export function usePresenceUnload(userId: string | null | undefined): void {
  useEffect(() => {
    if (!userId) return;
    let token: string | null = null;
    let active = true;
    let stopAuth: (() => void) | null = null;
    void deps.backend().then(async (client) => {
      if (!active) return;
      token = (await client.auth.getSession()).data.session?.access_token ?? null;
      const { data } = client.auth.onAuthStateChange((_event, session) => {
        token = session?.access_token ?? null;
      });
      stopAuth = () => data.subscription.unsubscribe();
    });
    const onUnload = () => writeOfflineOnUnload(userId, token);
    window.addEventListener('pagehide', onUnload);
    return () => {
      active = false;
      stopAuth?.();
      window.removeEventListener('pagehide', onUnload);
    };
  }, [userId]);
}

/** `updatePresence`, `updateStatusMessage`, `signOut` for the signed-in shell. */
export function useSessionActions() {
  const { currentUser, setCurrentUser, setPresence } = useShellUser();
  const { replace } = useAppNavigation();
  const userId = currentUser?.id ?? null;

  const updatePresence = useCallback(
    async (presence: string) => {
      if (!currentUser || !userId) return;
      setPresence(presence);
      setCurrentUser({ ...currentUser, presence });
      await writePresence(userId, presence);
    },
    [currentUser, userId, setPresence, setCurrentUser],
  );

  const updateStatusMessage = useCallback(
    async (text: string | null) => {
      if (!currentUser || !userId) return;
      const status = normalizeStatusMessage(text);
      setCurrentUser({ ...currentUser, status_message: status });
      await writeStatusMessage(userId, status);
    },
    [currentUser, userId, setCurrentUser],
  );

  const signOut = useCallback(async () => {
    if (userId) await writePresence(userId, null);
    setCurrentUser(null);
    const client = await deps.backend();
    await client.auth.signOut({ scope: 'local' }).catch((error) => console.warn('[Presence] Sign-out failed', error));
    await endAccountScope();
    replace(LOGIN_ROUTE);
  }, [userId, setCurrentUser, replace]);

  return { updatePresence, updateStatusMessage, signOut };
}
