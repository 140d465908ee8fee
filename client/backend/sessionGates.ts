// Session gating: the root layout's start-up check and session events, the root index rule and the gates of
// the sign-in group and the signed-in group. Navigation is passed in, so the rules run without rendering.

import type { AuthChangeEvent, Session, SupabaseClient } from '@supabase/supabase-js';
import { PASSWORD_RECOVERY_FLAG_KEY } from '../runtime/storageKeys';
import { tabStorage } from '../runtime/tabStorage';
import { registerForPushNotifications } from '../runtime/platform';
import { isStaleRefreshTokenError } from './errors';
import {
  consumeAccountSwitchAuthRedirect,
  isAddingAccountPending,
  saveSignedInAccount,
} from '../accounts/switcherGate';
import {
  clearAllLocalMlsRuntimeState,
  ensurePublishedDmKeyPackage,
  getLocalMlsDeviceAccessState,
  refreshLocalMlsDeviceRegistration,
  startOpeningLocalCryptoDatabase,
} from '../crypto/deviceGate';
import type { CurrentUser } from '../runtime/shellUser';

export const LOGIN_ROUTE = '/(auth)/login';
export const RESET_PASSWORD_ROUTE = '/(auth)/reset-password';
export const SHELL_ROUTE = '/(shell)';

export type Replace = (route: string) => void;

/** Start-up check: a stored session whose refresh token the Backend no longer knows is signed out locally. */
export async function runStoredSessionCheck(client: SupabaseClient, replace: Replace): Promise<void> {
  try {
    const { error } = await client.auth.getUser();
    if (error && isStaleRefreshTokenError(error)) {
      await client.auth.signOut({ scope: 'local' });
      replace(LOGIN_ROUTE);
    }
  } catch (error) {
    if (isStaleRefreshTokenError(error)) {
      await client.auth.signOut({ scope: 'local' }).catch(() => undefined);
      replace(LOGIN_ROUTE);
    }
  }
}

async function saveAccountFromSession(client: SupabaseClient, session: Session): Promise<void> {
  const user = session.user;
  const { data, error } = await client
    .from('users')
    .select('auth_id, username, display_name, avatar_url, email')
    .eq('auth_id', user.id)
    .maybeSingle();
  if (error) throw error;
  const email = user.email ?? null;
  const localPart = email ? email.split('@')[0] : null;
  const profile = data ?? { auth_id: user.id, username: localPart, display_name: localPart, avatar_url: null, email };
  await saveSignedInAccount(profile, {
    access_token: session.access_token,
    refresh_token: session.refresh_token,
    expires_at: session.expires_at ?? null,
  });
}

/** Handles one session event of the Backend library. */
export async function handleSessionEvent(
  client: SupabaseClient,
  event: AuthChangeEvent,
  session: Session | null,
  replace: Replace,
): Promise<void> {
  if (event === 'PASSWORD_RECOVERY') {
    tabStorage.set(PASSWORD_RECOVERY_FLAG_KEY, '1');
    replace(RESET_PASSWORD_ROUTE);
    return;
  }
  if (event === 'SIGNED_IN') void registerForPushNotifications();
  if ((event === 'SIGNED_IN' || event === 'TOKEN_REFRESHED') && session) {
    // Next turn of the event loop: the library's event handler returns first.
    setTimeout(() => {
      saveAccountFromSession(client, session).catch((error) => console.warn('Failed to save account switcher session', error));
    }, 0);
    return;
  }
  if (event === 'SIGNED_OUT' || (event === 'TOKEN_REFRESHED' && !session)) {
    try {
      if (await consumeAccountSwitchAuthRedirect()) return;
    } catch (error) {
      // Without the switcher's answer the sign-out ends where it always may: on sign-in.
      console.error('[Auth] Account switch step failed after sign-out', error);
    }
    replace(LOGIN_ROUTE);
  }
}

/** Subscribes to the Backend's session events; returns the unsubscribe function. */
export function subscribeToSessionEvents(client: SupabaseClient, replace: Replace): () => void {
  const { data } = client.auth.onAuthStateChange((event, session) => {
    void handleSessionEvent(client, event, session, replace);
  });
  return () => data.subscription.unsubscribe();
}

/** Root index rule. */
export async function resolveRootIndex(client: SupabaseClient): Promise<string> {
  const { data } = await client.auth.getSession();
  return data.session ? SHELL_ROUTE : LOGIN_ROUTE;
}

/** The root index's target; when the Backend cannot be loaded or asked, sign-in (a usable screen). */
export async function rootIndexTarget(load: () => Promise<SupabaseClient>): Promise<string> {
  try {
    return await resolveRootIndex(await load());
  } catch (error) {
    console.error('[Auth] Root index could not read the session', error);
    return LOGIN_ROUTE;
  }
}

export interface AuthGateInput {
  hasSession: boolean;
  screen: string;
  recovery: boolean;
  addingAccount: boolean;
}

export type GateDecision = { kind: 'show' } | { kind: 'redirect'; to: string };

export function decideAuthGate({ hasSession, screen, recovery, addingAccount }: AuthGateInput): GateDecision {
  if (!hasSession || screen === 'reset-password' || recovery || addingAccount) {
    if (hasSession && recovery && screen !== 'reset-password') return { kind: 'redirect', to: RESET_PASSWORD_ROUTE };
    return { kind: 'show' };
  }
  return { kind: 'redirect', to: SHELL_ROUTE };
}

/**
 * The sign-in group gate's decision; when the Backend cannot be loaded or a stored flag cannot be read, the
 * sign-in screens show (never a blank gate).
 */
export async function resolveAuthGate(load: () => Promise<SupabaseClient>, screen: string): Promise<GateDecision> {
  try {
    return decideAuthGate(await readAuthGateInput(await load(), screen));
  } catch (error) {
    console.error('[Auth] Sign-in gate check failed', error);
    return { kind: 'show' };
  }
}

export async function readAuthGateInput(client: SupabaseClient, screen: string): Promise<AuthGateInput> {
  const [{ data }, addingAccount] = await Promise.all([client.auth.getSession(), isAddingAccountPending()]);
  return {
    hasSession: !!data.session,
    screen,
    recovery: tabStorage.get(PASSWORD_RECOVERY_FLAG_KEY) === '1',
    addingAccount,
  };
}

export type ShellEntry = { kind: 'ready'; currentUser: CurrentUser; presence: string } | { kind: 'redirected' };

async function signOutToLogin(client: SupabaseClient, replace: Replace): Promise<ShellEntry> {
  await client.auth.signOut({ scope: 'local' }).catch(() => undefined);
  replace(LOGIN_ROUTE);
  return { kind: 'redirected' };
}

/** The signed-in group's gate: session, device enforcement, the user's row, presence online. */
export async function enterSignedInShell(client: SupabaseClient, replace: Replace, now: () => Date = () => new Date()): Promise<ShellEntry> {
  try {
    const { data: sessionData, error: sessionError } = await client.auth.getSession();
    if (sessionError) throw sessionError;
    const session = sessionData.session;
    if (!session) {
      replace(LOGIN_ROUTE);
      return { kind: 'redirected' };
    }
    const userId = session.user.id;
    // The database's worker and files start now, alongside the device check (clearing a device uses it too).
    startOpeningLocalCryptoDatabase(userId);

    const access = await getLocalMlsDeviceAccessState(userId);
    if (access === 'blacklisted') {
      await clearAllLocalMlsRuntimeState(userId, { preserveDeviceId: true });
      return signOutToLogin(client, replace);
    }
    if (access === 'revoked') await clearAllLocalMlsRuntimeState(userId, { preserveDeviceId: false });
    try {
      await refreshLocalMlsDeviceRegistration(userId);
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error);
      if (/blacklisted/i.test(message)) {
        await clearAllLocalMlsRuntimeState(userId, { preserveDeviceId: true });
        return signOutToLogin(client, replace);
      }
      console.warn('Failed to refresh local MLS device registration', error);
    }

    const { data: row, error: rowError } = await client.from('users').select('*').eq('auth_id', userId).single();
    if (rowError) throw rowError;

    const { error: updateError } = await client
      .from('users')
      .update({ presence: 'online', last_seen: now().toISOString() })
      .eq('auth_id', userId);
    if (updateError) throw updateError;

    const storedPresence = typeof row.presence === 'string' && row.presence ? row.presence : 'online';
    return {
      kind: 'ready',
      currentUser: { ...session.user, ...row, id: session.user.id, presence: 'online' } as CurrentUser,
      presence: storedPresence,
    };
  } catch (error) {
    console.error('Failed to initialize authenticated shell', error);
    return signOutToLogin(client, replace);
  }
}

export const DEVICE_REFRESH_DELAY_MS = 1500;
export const DEVICE_POLL_FIRST_MS = 2500;
export const DEVICE_POLL_INTERVAL_MS = 10000;

/** Device steps while a user is signed in; the returned function cancels them (user change or sign-out). */
export function startSignedInDeviceChecks(client: SupabaseClient, userId: string): () => void {
  let stopped = false;
  const timers: ReturnType<typeof setTimeout>[] = [];

  ensurePublishedDmKeyPackage(userId).catch((error) => console.warn('Failed to publish local MLS DM key package', error));
  timers.push(
    setTimeout(() => {
      if (stopped) return;
      refreshLocalMlsDeviceRegistration(userId).catch((error) => console.warn('Failed to refresh local MLS device registration', error));
    }, DEVICE_REFRESH_DELAY_MS),
  );

  const poll = async () => {
    if (stopped) return;
    try {
      const state = await getLocalMlsDeviceAccessState(userId);
      if (stopped) return;
      if (state === 'blacklisted' || state === 'revoked') {
        stopped = true;
        await clearAllLocalMlsRuntimeState(userId, { preserveDeviceId: state === 'blacklisted' });
        await client.auth.signOut({ scope: 'local' });
        return;
      }
    } catch (error) {
      console.warn('Failed to check local MLS device revocation', error);
    }
    if (!stopped) timers.push(setTimeout(poll, DEVICE_POLL_INTERVAL_MS));
  };
  timers.push(setTimeout(poll, DEVICE_POLL_FIRST_MS));

  return () => {
    stopped = true;
    for (const timer of timers) clearTimeout(timer);
  };
}
