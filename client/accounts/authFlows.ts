// The Backend call sequences behind the auth screens. Screens own their form state and busy
// flags; these operations talk to the Backend, show alerts and navigate.

import type { Session, SupabaseClient, User } from '@supabase/supabase-js';
import {
  type AuthCallbackPlan,
  collectCallbackParams,
  getAuthCallbackUrl,
  PASSWORD_RECOVERY_FLAG_KEY,
  planAuthCallback,
  type RouteParam,
  sanitizeRedirectPath,
} from './authLinks';
import { checkPassword, PASSWORD_TOO_WEAK_MESSAGE } from './passwordPolicy';
import type { SavedAccountProfile, SavedAccountStore } from './savedAccountStore';
import { type SignUpForm, validateSignUpForm } from './signUpValidation';
import {
  canonicalizeSignupEmail,
  isWellFormedEmail,
  normalizeEmailInput,
  normalizeUsernameInput,
  USERNAME_MIN_LENGTH,
} from './signupRules';

export type RouteParams = Record<string, string | undefined>;

export interface AuthFlowDeps {
  /** The page's Backend client, loaded on first use so the auth screens render without it. */
  getBackend(): Promise<SupabaseClient>;
  showAlert(title: string, message: string): void;
  replace(path: string, params?: RouteParams): void;
  savedAccounts: Pick<
    SavedAccountStore,
    | 'consumeAddingAccount'
    | 'markFreshLoginHome'
    | 'upsertSavedAccount'
    | 'markAccountSwitchAuthRedirect'
    | 'clearAccountSwitchAuthRedirect'
  >;
  tabStorage: { get(key: string): string | null; set(key: string, value: string): void; remove(key: string): void };
  log?: Pick<Console, 'warn'>;
  sleep?: (ms: number) => Promise<void>;
  now?: () => Date;
}

const SAVED_ACCOUNT_COLUMNS = 'auth_id, username, display_name, avatar_url, email';

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function messageOf(error: unknown, fallback: string): string {
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' && message ? message : fallback;
}

function localPart(email: string | null | undefined): string {
  return String(email ?? '').split('@')[0] ?? '';
}

/** Records a fresh sign-in for the account switcher. Never interrupts the sign-in itself. */
async function rememberSignedInAccount(deps: AuthFlowDeps, user: User, session: Session): Promise<void> {
  try {
    const backend = await deps.getBackend();
    await deps.savedAccounts.consumeAddingAccount();
    await deps.savedAccounts.markFreshLoginHome(user.id);
    const { data: row } = await backend
      .from('users')
      .select(SAVED_ACCOUNT_COLUMNS)
      .eq('auth_id', user.id)
      .maybeSingle();
    const profile: SavedAccountProfile = row ?? {
      auth_id: user.id,
      username: localPart(user.email),
      display_name: localPart(user.email),
      avatar_url: null,
      email: user.email ?? null,
    };
    await deps.savedAccounts.upsertSavedAccount(profile, {
      access_token: session.access_token,
      refresh_token: session.refresh_token,
      expires_at: session.expires_at ?? null,
    });
  } catch {
    (deps.log ?? console).warn('[Accounts] Failed to save the signed-in account');
  }
}

export interface SignInInput {
  identifier: string;
  password: string;
  redirectTo: RouteParam;
}

/** Sign-in by e-mail or username. Answers true when it navigated away. */
export async function signIn(deps: AuthFlowDeps, input: SignInInput, setBusy: (busy: boolean) => void): Promise<boolean> {
  const identifier = input.identifier.trim();
  if (!identifier || !input.password) {
    deps.showAlert('Check your details', 'Enter your email or username and password to continue.');
    return false;
  }
  setBusy(true);
  try {
    const backend = await deps.getBackend();
    let email: string;
    if (!identifier.includes('@')) {
      const username = normalizeUsernameInput(identifier);
      if (username.length < USERNAME_MIN_LENGTH) {
        deps.showAlert('Sign in failed', 'Enter a valid email or username.');
        return false;
      }
      const { data, error } = await backend.rpc('lookup_login_email_by_username', { p_username: username });
      if (error || typeof data !== 'string' || !data.trim()) {
        deps.showAlert('Sign in failed', 'Invalid login credentials.');
        return false;
      }
      email = normalizeEmailInput(data);
    } else {
      email = normalizeEmailInput(identifier);
    }

    const { data, error } = await backend.auth.signInWithPassword({ email, password: input.password });
    if (error) {
      deps.showAlert('Sign in failed', messageOf(error, 'Sign in failed.'));
      return false;
    }
    const user = data?.user ?? (await backend.auth.getUser()).data?.user ?? null;
    const session = data?.session ?? (await backend.auth.getSession()).data?.session ?? null;
    if (user && session) await rememberSignedInAccount(deps, user, session);
    deps.replace(sanitizeRedirectPath(input.redirectTo));
    return true;
  } catch (error) {
    deps.showAlert('Sign in failed', messageOf(error, 'Sign in failed.'));
    return false;
  } finally {
    setBusy(false);
  }
}

/** Waits for the Backend to create the new user's row: 8 attempts, pausing 250 × n ms after the n-th miss. */
export async function waitForUserRow(deps: AuthFlowDeps, authId: string, attempts = 8): Promise<boolean> {
  const sleep = deps.sleep ?? defaultSleep;
  const backend = await deps.getBackend();
  for (let n = 1; n <= attempts; n += 1) {
    const { data, error } = await backend.from('users').select('auth_id').eq('auth_id', authId).maybeSingle();
    if (!error && data) return true;
    await sleep(250 * n);
  }
  return false;
}

export function signUpProfileColumns(form: SignUpForm, now: Date) {
  const at = now.toISOString();
  const optedIn = form.marketingOptIn;
  return {
    username: normalizeUsernameInput(form.username),
    display_name: form.displayName.trim(),
    age_range: form.ageRange,
    nsfw_enabled: false,
    marketing_emails_enabled: optedIn,
    marketing_emails_opted_in_at: optedIn ? at : null,
    marketing_emails_opted_in_source: optedIn ? 'signup' : null,
    marketing_emails_unsubscribed_at: optedIn ? null : at,
  };
}

/**
 * Sign-up: the local checks in order, the two availability checks, the Backend sign-up, the profile
 * fill-in, then a sign-out and the check-email screen. Answers true when it navigated away.
 */
export async function signUp(
  deps: AuthFlowDeps,
  form: SignUpForm,
  redirectTo: RouteParam,
  setBusy: (busy: boolean) => void,
): Promise<boolean> {
  const invalid = validateSignUpForm(form);
  if (invalid) {
    deps.showAlert(invalid.title, invalid.message);
    return false;
  }
  const email = normalizeEmailInput(form.identifier);
  const username = normalizeUsernameInput(form.username);
  const target = sanitizeRedirectPath(redirectTo);
  setBusy(true);
  try {
    const backend = await deps.getBackend();
    const canonical = canonicalizeSignupEmail(email);
    const taken = await backend.rpc('signup_email_in_use', { p_email: canonical });
    if (taken.error) {
      deps.showAlert('Sign up failed', messageOf(taken.error, 'Sign up failed.'));
      return false;
    }
    if (taken.data === true) {
      deps.showAlert('Email already in use', 'That email address is already associated with an account.');
      return false;
    }
    const usernameTaken = await backend.rpc('signup_username_in_use', { p_username: username });
    if (!usernameTaken.error && usernameTaken.data === true) {
      deps.showAlert('Username taken', 'That username is already in use. Pick another one and try again.');
      return false;
    }

    const { data, error } = await backend.auth.signUp({
      email,
      password: form.password,
      options: {
        emailRedirectTo: getAuthCallbackUrl({ redirectTo: target }),
        data: {
          display_name: form.displayName.trim(),
          username,
          age_range: form.ageRange,
          marketing_emails_enabled: form.marketingOptIn,
          password_upgraded_v2: true,
        },
      },
    });
    if (error) {
      deps.showAlert('Sign up failed', messageOf(error, 'Sign up failed.'));
      return false;
    }

    // The Backend creates the user's row from the sign-up metadata. Only a signed-in answer (no e-mail
    // confirmation) may write to it; without a session the write could only be refused.
    const user = data?.session?.user ?? null;
    if (user) {
      try {
        await waitForUserRow(deps, user.id);
        await backend
          .from('users')
          .update(signUpProfileColumns(form, (deps.now ?? (() => new Date()))()))
          .eq('auth_id', user.id);
      } catch {
        // not reported: the flow still ends on the check-email screen
      }
    }

    // This sign-out is the flow's own step: the root layout must not answer its SIGNED_OUT event with the
    // sign-in route, which would race the check-email screen. The library always emits that event unless
    // the call fails, in which case the one-shot suppression is taken back here.
    await deps.savedAccounts.markAccountSwitchAuthRedirect();
    const signedOut = await backend.auth.signOut().catch((thrown: unknown) => ({ error: thrown }));
    if (signedOut?.error) await deps.savedAccounts.clearAccountSwitchAuthRedirect();
    setBusy(false);
    deps.replace('/(auth)/check-email', { email, redirectTo: target });
    return true;
  } catch (error) {
    deps.showAlert('Sign up failed', messageOf(error, 'Sign up failed.'));
    return false;
  } finally {
    setBusy(false);
  }
}

export async function resendVerification(
  deps: AuthFlowDeps,
  email: string | undefined,
  redirectTo: RouteParam,
  setBusy: (busy: boolean) => void,
): Promise<void> {
  if (!email) {
    deps.showAlert(
      'Missing email',
      'Go back and create your account again so we know where to resend the verification email.',
    );
    return;
  }
  setBusy(true);
  let error: unknown = null;
  try {
    const backend = await deps.getBackend();
    ({ error } = await backend.auth.resend({
      type: 'signup',
      email,
      options: { emailRedirectTo: getAuthCallbackUrl({ redirectTo: sanitizeRedirectPath(redirectTo) }) },
    }));
  } catch (thrown) {
    error = thrown;
  }
  setBusy(false);
  if (error) deps.showAlert('Resend failed', messageOf(error, 'Resend failed.'));
  else deps.showAlert('Email sent', 'We sent another verification email to your inbox.');
}

export async function requestPasswordReset(
  deps: AuthFlowDeps,
  emailInput: string,
  setBusy: (busy: boolean) => void,
): Promise<boolean> {
  const email = normalizeEmailInput(emailInput);
  if (!isWellFormedEmail(email)) {
    deps.showAlert('Email required', 'Enter the email address tied to your account.');
    return false;
  }
  setBusy(true);
  let error: unknown = null;
  try {
    const backend = await deps.getBackend();
    ({ error } = await backend.auth.resetPasswordForEmail(email, { redirectTo: getAuthCallbackUrl('recovery') }));
  } catch (thrown) {
    error = thrown;
  }
  setBusy(false);
  if (error) {
    deps.showAlert('Reset email failed', messageOf(error, 'Reset email failed.'));
    return false;
  }
  deps.showAlert(
    'Reset email sent',
    'Check your inbox for the password reset link, then come back here to finish updating your password.',
  );
  deps.replace('/(auth)/login');
  return true;
}

export interface AuthCallbackInput {
  pageAddress: string;
  initialLink: string | null;
  route: { mode?: RouteParam; type?: RouteParam; redirectTo?: RouteParam };
}

/** The landing point of e-mail links: installs the session they carry and routes on. */
export async function runAuthCallback(deps: AuthFlowDeps, input: AuthCallbackInput): Promise<AuthCallbackPlan> {
  const log = deps.log ?? console;
  const plan = planAuthCallback(collectCallbackParams(input.pageAddress, input.initialLink), input.route);
  if (plan.recovery) deps.tabStorage.set(PASSWORD_RECOVERY_FLAG_KEY, '1');
  try {
    const backend = await deps.getBackend();
    if (plan.code) {
      const { error } = await backend.auth.exchangeCodeForSession(plan.code);
      if (error) {
        log.warn('Auth callback: code exchange failed', error.message);
        deps.replace('/(auth)/login');
        return plan;
      }
    } else if (plan.accessToken && plan.refreshToken) {
      const { error } = await backend.auth.setSession({
        access_token: plan.accessToken,
        refresh_token: plan.refreshToken,
      });
      if (error) {
        log.warn('Auth callback: token session failed', error.message);
        deps.replace('/(auth)/login');
        return plan;
      }
    }
    const { data, error } = await backend.auth.getSession();
    if (data?.session) {
      deps.replace(plan.recovery ? '/(auth)/reset-password' : plan.target);
    } else {
      log.warn('Auth callback: no session after exchange', error?.message);
      deps.replace('/(auth)/login');
    }
  } catch (error) {
    log.warn('Auth callback: no session after exchange', messageOf(error, ''));
    deps.replace('/(auth)/login');
  }
  return plan;
}

/** Sets the new password inside a recovery session. Answers true when it navigated away. */
export async function updateRecoveredPassword(
  deps: AuthFlowDeps,
  password: string,
  confirmation: string,
  setBusy: (busy: boolean) => void,
): Promise<boolean> {
  if (!checkPassword(password).valid) {
    deps.showAlert('Password too weak', PASSWORD_TOO_WEAK_MESSAGE);
    return false;
  }
  if (password !== confirmation) {
    deps.showAlert('Passwords do not match', 'Re-enter your password confirmation and try again.');
    return false;
  }
  setBusy(true);
  let error: unknown = null;
  try {
    const backend = await deps.getBackend();
    ({ error } = await backend.auth.updateUser({ password, data: { password_upgraded_v2: true } }));
  } catch (thrown) {
    error = thrown;
  }
  setBusy(false);
  if (error) {
    deps.showAlert('Password reset failed', messageOf(error, 'Password reset failed.'));
    return false;
  }
  deps.showAlert('Password updated', 'Your password has been updated successfully.');
  deps.tabStorage.remove(PASSWORD_RECOVERY_FLAG_KEY);
  deps.replace('/(shell)');
  return true;
}
