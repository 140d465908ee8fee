// Switching between the device's saved accounts: opening the account-switch screen, adding an account,
// switching from the screen (every Backend wait bounded) and the user menu's quick switch. The Backend, the
// saved-account store and the device checks are passed in, so the sequences run without rendering.

import type { SupabaseClient } from '@supabase/supabase-js';
import type { ClearLocalMlsOptions, DeviceAccessState } from '../crypto/deviceGate';
import {
  getSavedAccountLabel,
  normalizeSavedSession,
  sortSavedAccounts,
  type SavedAccount,
  type SavedAccountProfile,
  type SavedAccountStore,
  type SavedSession,
} from './savedAccountStore';

export const ACCOUNT_SWITCH_WAIT_MS = 10_000;
/** A saved session expiring within this many seconds is refreshed rather than installed as it is. */
export const EXPIRY_MARGIN_SECONDS = 30;

export const SHELL_ROUTE = '/(shell)';
export const LOGIN_ROUTE = '/(auth)/login';
export const ACCOUNT_SWITCH_ROUTE = '/account-switch';

export const TEXT = {
  refreshTooLong: 'That saved login took too long to refresh.',
  restoreTooLong: 'That saved login took too long to restore.',
  verifyFailed: 'Could not verify that saved login.',
  deviceTimeout: 'Device security check timed out. Try again in a moment.',
  addFailed: 'Could not start account sign-in.',
  mismatch: 'Saved login does not match this account.',
  blacklistedQuick: 'This account is blacklisted on this device.',
  quickFailedTitle: 'Account switch failed',
  quickFailed: 'Open account management and sign in once more.',
  missingSession: (label: string) => `${label} is missing its saved login. Sign into it once and it will stay switchable.`,
  expired: (label: string) => `${label} needs a fresh sign-in because its saved login expired.`,
  notRestored: (label: string) =>
    `${label} could not be restored from its saved login. Try again or sign into it once to refresh the local session.`,
  blacklisted: (label: string) => `${label} is blacklisted on this device. Reactivate it from another signed-in device before using it here.`,
  switchFailed: (label: string) => `Could not switch to ${label}.`,
} as const;

/** A Backend session as the switch needs it. */
export interface SwitchSession {
  access_token: string;
  refresh_token: string;
  expires_at?: number | null;
  user: { id: string; email?: string | null };
}

export interface AuthUserLike {
  id: string;
  email?: string | null;
}

export interface AccountSwitchBackend {
  getUser(): Promise<AuthUserLike | null>;
  getSession(): Promise<SwitchSession | null>;
  /** Installs tokens; rejects when the Backend refuses them. */
  setSession(session: SavedSession): Promise<SwitchSession | null>;
  /** Refreshes a saved session; rejects when the Backend refuses it. */
  refreshSession(session: SavedSession): Promise<SwitchSession | null>;
  signOutLocal(): Promise<void>;
  /** The user's `users` row (`auth_id, username, display_name, avatar_url, email`), or null. */
  readAccountRow(authId: string): Promise<SavedAccountProfile | null>;
  /** The user's full `users` row. */
  readUserRow(authId: string): Promise<Record<string, unknown>>;
  writePresence(authId: string, columns: { presence: string | null; last_seen?: string }): Promise<void>;
}

export interface AccountSwitchDeps {
  backend: AccountSwitchBackend;
  store: Pick<
    SavedAccountStore,
    | 'loadSavedAccounts'
    | 'upsertSavedAccount'
    | 'repairSavedAccountSession'
    | 'markAccountSwitchAuthRedirect'
    | 'clearAccountSwitchAuthRedirect'
    | 'markAddingAccount'
  >;
  device: {
    accessState(userId: string): Promise<DeviceAccessState>;
    clearRuntime(userId: string, options: ClearLocalMlsOptions): Promise<void>;
    clearInMemory(userId: string): Promise<void>;
  };
  /** Closes the page's data of the shown account (caches, live channels, databases) before another loads. */
  closeAccountData(): Promise<void>;
  now?: () => Date;
  /** The bound of each Backend wait; null: unbounded (the quick switch). */
  waitMs?: number | null;
  log?: Pick<Console, 'warn'>;
}

export function toSavedSession(session: SwitchSession | null | undefined): SavedSession | null {
  return session ? normalizeSavedSession({ access_token: session.access_token, refresh_token: session.refresh_token, expires_at: session.expires_at ?? null }) : null;
}

export function isSavedSessionExpiring(session: SavedSession, nowMs: number): boolean {
  return typeof session.expires_at === 'number' && session.expires_at <= nowMs / 1000 + EXPIRY_MARGIN_SECONDS;
}

/** The work, or a failure with `message` when `ms` passes first (the timer is always cleared). */
export function bounded<T>(work: Promise<T>, ms: number | null | undefined, message = ''): Promise<T> {
  if (ms == null) return work;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return Promise.race([work, timeout]).finally(() => clearTimeout(timer));
}

function messageOf(error: unknown): string {
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : '';
}

function localPart(email: string | null | undefined): string {
  return String(email ?? '').split('@')[0] ?? '';
}

function waitFor<T>(deps: AccountSwitchDeps, work: () => Promise<T>, message = ''): Promise<T> {
  let started: Promise<T>;
  try {
    started = work();
  } catch (error) {
    started = Promise.reject(error);
  }
  return bounded(started, deps.waitMs, message);
}

/** The account's row, or the stand-in built from the e-mail's local part. */
async function accountProfile(deps: AccountSwitchDeps, user: AuthUserLike): Promise<SavedAccountProfile> {
  const row = await waitFor(deps, () => deps.backend.readAccountRow(user.id));
  if (row) return row;
  const name = localPart(user.email);
  return { auth_id: user.id, username: name, display_name: name, avatar_url: null, email: user.email ?? null };
}

// ---- Opening the screen ------------------------------------------------------------------------------

export interface SwitchScreenState {
  current: SavedAccount | null;
  list: SavedAccount[];
}

/** What the screen shows when it opens: the saved list, with the signed-in account (saved again) first. */
export async function openAccountSwitch(deps: AccountSwitchDeps): Promise<SwitchScreenState> {
  const user = await waitFor(deps, () => deps.backend.getUser());
  if (!user) return { current: null, list: sortSavedAccounts(await deps.store.loadSavedAccounts()) };
  const profile = await accountProfile(deps, user);
  const session = await waitFor(deps, () => deps.backend.getSession());
  const list = await deps.store.upsertSavedAccount(profile, toSavedSession(session));
  const current = list.find((r) => r.auth_id === user.id) ?? null;
  return { current, list: sortSavedAccounts(list, user.id) };
}

/** The rows the screen lists: the saved list, else the current account alone. */
export function shownAccounts(state: SwitchScreenState): SavedAccount[] {
  if (state.list.length > 0) return state.list;
  return state.current ? [state.current] : [];
}

// ---- Adding an account -------------------------------------------------------------------------------

export interface LoginTarget {
  pathname: string;
  params: Record<string, string>;
}

/**
 * Keeps the current account's session for a later switch and answers the sign-in screen to open. The session is
 * not signed out: a sign-out ends it at the Backend, and the saved copy could never be installed again. The
 * adding flag holds the sign-in screen open; the next sign-in replaces the session on this device.
 */
export async function startAddingAccount(deps: AccountSwitchDeps, identifier?: string): Promise<LoginTarget> {
  const user = await waitFor(deps, () => deps.backend.getUser());
  const session = await waitFor(deps, () => deps.backend.getSession());
  if (user && session) await deps.store.upsertSavedAccount(await accountProfile(deps, user), toSavedSession(session));
  if (user) await waitFor(deps, () => deps.backend.writePresence(user.id, { presence: null }));
  await deps.store.markAddingAccount();
  await deps.closeAccountData();
  const params: Record<string, string> = { mode: 'signin', redirectTo: SHELL_ROUTE };
  if (identifier) params.identifier = identifier;
  return { pathname: LOGIN_ROUTE, params };
}

export function addAccountFailureText(error: unknown): string {
  return messageOf(error) || TEXT.addFailed;
}

// ---- Installing a saved session ----------------------------------------------------------------------

type Installed = { kind: 'installed'; session: SwitchSession | null } | { kind: 'expired' };

/**
 * Installs the target's saved session: an expiring one is refreshed, another set as it is; on failure (or an
 * expiring session that gave none) one more refresh. Expired: nothing could be installed.
 */
async function installSavedSession(deps: AccountSwitchDeps, saved: SavedSession): Promise<Installed> {
  const now = (deps.now ?? (() => new Date()))().getTime();
  const expiring = isSavedSessionExpiring(saved, now);
  let session: SwitchSession | null = null;
  let failed = false;
  try {
    session = expiring
      ? await waitFor(deps, () => deps.backend.refreshSession(saved), TEXT.refreshTooLong)
      : await waitFor(deps, () => deps.backend.setSession(saved), TEXT.restoreTooLong);
  } catch {
    failed = true;
  }
  if (failed || (expiring && !session)) {
    try {
      session = await waitFor(deps, () => deps.backend.refreshSession(saved), TEXT.refreshTooLong);
    } catch {
      session = null;
    }
    if (!session) return { kind: 'expired' };
  }
  return { kind: 'installed', session };
}

/** The installed session, once more refreshed when the Backend answered another user; without one, the current. */
async function settleInstalledSession(
  deps: AccountSwitchDeps,
  target: SavedAccount,
  saved: SavedSession,
  installed: SwitchSession | null,
): Promise<SwitchSession | null> {
  let session = installed;
  if (session && session.user.id !== target.auth_id) {
    try {
      const again = await waitFor(deps, () => deps.backend.refreshSession(saved), TEXT.refreshTooLong);
      if (again) session = again;
    } catch {
      // keep what was installed; the caller checks whose it is
    }
  }
  if (!session) session = await waitFor(deps, () => deps.backend.getSession(), TEXT.verifyFailed);
  return session;
}

async function reinstall(deps: AccountSwitchDeps, previous: SavedSession | null): Promise<void> {
  if (!previous) return;
  try {
    await waitFor(deps, () => deps.backend.setSession(previous));
  } catch (error) {
    (deps.log ?? console).warn('[Accounts] Could not reinstall the previous session', messageOf(error));
  }
}

/** After a failed install: the previous session comes back when the Backend no longer holds it. */
async function keepPreviousSession(deps: AccountSwitchDeps, previous: SavedSession | null): Promise<void> {
  if (!previous) return;
  let current: SwitchSession | null = null;
  try {
    current = await waitFor(deps, () => deps.backend.getSession());
  } catch {
    current = null;
  }
  if (current?.access_token !== previous.access_token) await reinstall(deps, previous);
}

// ---- Switching from the screen -----------------------------------------------------------------------

export type ScreenSwitchOutcome =
  /** Open the shell; `list` when it changed. */
  | { kind: 'shell'; list?: SavedAccount[] }
  /** Stay on the screen with the notice; `current` is the account now current (undefined: unchanged). */
  | { kind: 'notice'; text: string; current?: SavedAccount | null };

export async function switchFromScreen(
  deps: AccountSwitchDeps,
  target: SavedAccount,
  previousAccount: SavedAccount | null,
): Promise<ScreenSwitchOutcome> {
  const label = getSavedAccountLabel(target);
  const store = deps.store;
  if (!target.session) {
    const current = await waitFor(deps, () => deps.backend.getSession());
    const saved = toSavedSession(current);
    if (current && saved && current.user.id === target.auth_id) {
      const list = await store.repairSavedAccountSession(target.auth_id, saved);
      return { kind: 'shell', list: sortSavedAccounts(list, target.auth_id) };
    }
    return { kind: 'notice', text: TEXT.missingSession(label) };
  }
  const saved = target.session;
  let previousSession: SavedSession | null = null;
  let installed = false;
  try {
    previousSession = toSavedSession(await waitFor(deps, () => deps.backend.getSession()));
    if (previousAccount) {
      void deps.backend.writePresence(previousAccount.auth_id, { presence: null }).catch(() => undefined);
      await store.upsertSavedAccount(previousAccount, previousSession);
    }
    await store.markAccountSwitchAuthRedirect();
    await deps.closeAccountData();

    const result = await installSavedSession(deps, saved);
    if (result.kind === 'expired') {
      await keepPreviousSession(deps, previousSession);
      await store.clearAccountSwitchAuthRedirect();
      return { kind: 'notice', text: TEXT.expired(label) };
    }
    installed = true;
    const session = await settleInstalledSession(deps, target, saved, result.session);
    if (!session || session.user.id !== target.auth_id) {
      await reinstall(deps, previousSession);
      await store.clearAccountSwitchAuthRedirect();
      return { kind: 'notice', text: TEXT.notRestored(label), current: previousAccount };
    }

    const access = await waitFor(deps, () => deps.device.accessState(target.auth_id), TEXT.deviceTimeout);
    if (access === 'blacklisted') {
      await deps.device.clearRuntime(target.auth_id, { preserveDeviceId: true });
      await store.markAccountSwitchAuthRedirect();
      // The target stays signed out here whatever the sign-out answers: the previous account is not reinstalled.
      await waitFor(deps, () => deps.backend.signOutLocal()).catch(() => undefined);
      return { kind: 'notice', text: TEXT.blacklisted(label), current: null };
    }
    if (access === 'revoked') await deps.device.clearRuntime(target.auth_id, { preserveDeviceId: false });
    if (previousAccount && previousAccount.auth_id !== target.auth_id) await deps.device.clearInMemory(previousAccount.auth_id);

    await store.upsertSavedAccount(target, toSavedSession(session) ?? saved);
    await store.clearAccountSwitchAuthRedirect();
    return { kind: 'shell' };
  } catch (error) {
    if (installed) await reinstall(deps, previousSession);
    await store.clearAccountSwitchAuthRedirect().catch(() => undefined);
    return { kind: 'notice', text: messageOf(error) || TEXT.switchFailed(label), ...(installed ? { current: previousAccount } : {}) };
  }
}

// ---- Quick switch from the user menu -----------------------------------------------------------------

export type QuickSwitchOutcome =
  | { kind: 'none' }
  | { kind: 'manage' }
  | { kind: 'switched'; user: Record<string, unknown> & { id: string } }
  | { kind: 'failed'; message: string };

/**
 * Switches inside the shell. `release` is told before the first session change (the shell lets go of the
 * current account's screens and data); on a failure the remembered session is back in place.
 */
export async function quickSwitch(
  deps: AccountSwitchDeps,
  target: SavedAccount,
  current: SavedAccountProfile & { auth_id: string },
  release: () => Promise<void>,
): Promise<QuickSwitchOutcome> {
  if (target.auth_id === current.auth_id) return { kind: 'none' };
  if (!target.session) return { kind: 'manage' };
  const store = deps.store;
  let previousSession: SavedSession | null = null;
  try {
    previousSession = toSavedSession(await deps.backend.getSession());
    await store.upsertSavedAccount(current, previousSession);
    await store.markAccountSwitchAuthRedirect();
    await release();
    await deps.closeAccountData();

    const saved = target.session;
    const result = await installSavedSession(deps, saved);
    if (result.kind === 'expired') {
      await store.clearAccountSwitchAuthRedirect();
      await keepPreviousSession(deps, previousSession);
      return { kind: 'manage' };
    }
    const session = await settleInstalledSession(deps, target, saved, result.session);
    if (!session || session.user.id !== target.auth_id) throw new Error(TEXT.mismatch);

    const access = await deps.device.accessState(target.auth_id);
    if (access === 'blacklisted') {
      await deps.device.clearRuntime(target.auth_id, { preserveDeviceId: true });
      await deps.backend.signOutLocal();
      throw new Error(TEXT.blacklistedQuick);
    }
    if (access === 'revoked') await deps.device.clearRuntime(target.auth_id, { preserveDeviceId: false });
    await deps.device.clearInMemory(current.auth_id);

    const row = await deps.backend.readUserRow(target.auth_id);
    await deps.backend.writePresence(target.auth_id, { presence: 'online', last_seen: (deps.now ?? (() => new Date()))().toISOString() });
    const user = { ...session.user, ...row, id: session.user.id, presence: 'online' };
    await store.upsertSavedAccount(user as SavedAccountProfile, toSavedSession(session));
    await store.clearAccountSwitchAuthRedirect();
    return { kind: 'switched', user };
  } catch (error) {
    await store.clearAccountSwitchAuthRedirect().catch(() => undefined);
    await reinstall(deps, previousSession);
    return { kind: 'failed', message: messageOf(error) || TEXT.quickFailed };
  }
}

// ---- The page's Backend ------------------------------------------------------------------------------

const ACCOUNT_COLUMNS = 'auth_id, username, display_name, avatar_url, email';

function sessionOrThrow(data: { session: SwitchSession | null } | null, error: unknown): SwitchSession | null {
  if (error) throw error;
  return (data?.session as SwitchSession | null) ?? null;
}

/** The switch's Backend calls over the page's client, loaded on first use. */
export function accountSwitchBackend(load: () => Promise<SupabaseClient>): AccountSwitchBackend {
  return {
    async getUser() {
      const client = await load();
      const { data } = await client.auth.getUser();
      return data.user ? { id: data.user.id, email: data.user.email ?? null } : null;
    },
    async getSession() {
      const client = await load();
      const { data } = await client.auth.getSession();
      return (data.session as SwitchSession | null) ?? null;
    },
    async setSession(session) {
      const client = await load();
      const { data, error } = await client.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
      return sessionOrThrow(data as never, error);
    },
    async refreshSession(session) {
      const client = await load();
      const { data, error } = await client.auth.refreshSession({ refresh_token: session.refresh_token });
      return sessionOrThrow(data as never, error);
    },
    async signOutLocal() {
      const client = await load();
      const { error } = await client.auth.signOut({ scope: 'local' });
      if (error) throw error;
    },
    async readAccountRow(authId) {
      const client = await load();
      const { data, error } = await client.from('users').select(ACCOUNT_COLUMNS).eq('auth_id', authId).maybeSingle();
      if (error) throw error;
      return (data as SavedAccountProfile | null) ?? null;
    },
    async readUserRow(authId) {
      const client = await load();
      const { data, error } = await client.from('users').select('*').eq('auth_id', authId).single();
      if (error) throw error;
      return data as Record<string, unknown>;
    },
    async writePresence(authId, columns) {
      const client = await load();
      const { error } = await client.from('users').update(columns).eq('auth_id', authId);
      if (error) throw error;
    },
  };
}
