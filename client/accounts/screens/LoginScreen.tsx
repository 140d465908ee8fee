import { useEffect, useMemo, useRef, useState } from 'react';
import { signIn, signUp } from '../authFlows';
import { PasswordStrengthMeter } from './PasswordStrengthMeter';
import { canSubmitSignIn, canSubmitSignUp } from '../signUpValidation';
import {
  AGE_RANGES,
  type AgeRange,
  DISPLAY_NAME_MAX_LENGTH,
  normalizeEmailInput,
  normalizeUsernameInput,
  suggestUsername,
  USERNAME_MAX_LENGTH,
} from '../signupRules';
import { openLegalPage, useAuthDeps } from '../services';
import { styles } from './authStyles';
import { PasswordField, TextField } from './fields';
import { useAuthRoute } from './routing';

type Mode = 'signin' | 'signup';

const EXAMPLE_EMAIL = 'you@example.com';

export function LoginScreen() {
  const route = useAuthRoute();
  const deps = useAuthDeps(route);
  const modeParam = route.param('mode');
  const identifierParam = route.param('identifier');
  const redirectTo = route.param('redirectTo');

  const [mode, setMode] = useState<Mode>(modeParam === 'signup' ? 'signup' : 'signin');
  const [identifier, setIdentifier] = useState(identifierParam ?? '');
  const [password, setPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [displayName, setDisplayName] = useState('');
  const [username, setUsername] = useState('');
  const [suggestion, setSuggestion] = useState('');
  const [ageRange, setAgeRange] = useState<AgeRange | null>(null);
  const [marketingOptIn, setMarketingOptIn] = useState(true);
  const [busy, setBusy] = useState(false);
  const usernameEdited = useRef(false);

  useEffect(() => {
    if (modeParam === 'signin' || modeParam === 'signup') setMode(modeParam);
  }, [modeParam]);

  useEffect(() => {
    if (identifierParam) setIdentifier(identifierParam);
  }, [identifierParam]);

  const signup = mode === 'signup';
  const form = { identifier, password, confirmation, displayName, username, ageRange, marketingOptIn };
  const canSubmit = signup ? canSubmitSignUp(form) : canSubmitSignIn(identifier, password);

  function refreshSuggestion(nextEmail: string, nextDisplayName: string) {
    if (usernameEdited.current) return;
    const next = suggestUsername(normalizeEmailInput(nextEmail), nextDisplayName);
    setSuggestion(next);
    setUsername(next);
  }

  function switchMode(next: Mode) {
    setBusy(false);
    if (next === 'signin') setConfirmation('');
    setMode(next);
  }

  async function submit() {
    if (busy) return;
    if (signup) {
      const done = await signUp(deps, form, redirectTo, setBusy);
      if (done) {
        setPassword('');
        setConfirmation('');
      }
    } else {
      await signIn(deps, { identifier, password, redirectTo }, setBusy);
    }
  }

  const usernamePlaceholder = useMemo(() => {
    const shown = usernameEdited.current ? normalizeUsernameInput(username) : suggestion;
    return shown || 'your_handle';
  }, [username, suggestion]);

  return (
    <div style={styles.page} data-route="/(auth)/login">
      <div style={styles.column}>
        <header style={styles.header}>
          <span style={styles.eyebrow}>BETA ACCESS</span>
          <h1 style={styles.title}>Halvane</h1>
          <p style={styles.lead}>Sign in or create your account to continue.</p>
        </header>

        <div style={styles.chips} role="tablist">
          <button type="button" role="tab" aria-selected={!signup} style={styles.chip(!signup)} onClick={() => switchMode('signin')}>
            Sign in
          </button>
          <button type="button" role="tab" aria-selected={signup} style={styles.chip(signup)} onClick={() => switchMode('signup')}>
            Create account
          </button>
        </div>

        <section style={styles.panel}>
          <h2 style={styles.panelTitle}>{signup ? 'Set up your identity' : 'Welcome back'}</h2>
          <p style={styles.panelSubtitle}>
            {signup
              ? 'Create your account once, then you\u2019re ready for servers, feed, and private messaging.'
              : 'Pick up where you left off in your communities.'}
          </p>

          {signup ? (
            <>
              <TextField
                label="DISPLAY NAME"
                value={displayName}
                placeholder="How people will know you"
                maxLength={DISPLAY_NAME_MAX_LENGTH}
                autoComplete="nickname"
                onChange={(value) => {
                  setDisplayName(value);
                  refreshSuggestion(identifier, value);
                }}
              />
              <TextField
                label="USERNAME"
                value={username}
                placeholder={usernamePlaceholder}
                maxLength={USERNAME_MAX_LENGTH}
                autoComplete="username"
                plain
                hint="3-20 characters, lowercase letters, numbers, and underscores."
                onChange={(value) => {
                  usernameEdited.current = true;
                  setUsername(normalizeUsernameInput(value));
                }}
              />
            </>
          ) : null}

          <TextField
            label={signup ? 'EMAIL' : 'EMAIL OR USERNAME'}
            type={signup ? 'email' : 'text'}
            value={identifier}
            placeholder={signup ? EXAMPLE_EMAIL : `${EXAMPLE_EMAIL} or username`}
            autoComplete={signup ? 'email' : 'username'}
            plain
            onChange={(value) => {
              setIdentifier(value);
              refreshSuggestion(value, displayName);
            }}
          />

          <PasswordField
            label="PASSWORD"
            value={password}
            placeholder={signup ? 'At least 12 characters' : 'Your password'}
            showLabel="Show password"
            hideLabel="Hide password"
            autoComplete={signup ? 'new-password' : 'current-password'}
            enterKeyHint={signup ? undefined : 'go'}
            onEnter={signup ? undefined : submit}
            onChange={setPassword}
          />

          {signup ? (
            <>
              {password ? <PasswordStrengthMeter password={password} /> : null}
              <PasswordField
                label="CONFIRM PASSWORD"
                value={confirmation}
                placeholder="Re-enter your password"
                showLabel="Show password confirmation"
                hideLabel="Hide password confirmation"
                autoComplete="new-password"
                enterKeyHint="done"
                onEnter={submit}
                onChange={setConfirmation}
              />
              <div style={styles.field} role="radiogroup" aria-label="AGE RANGE">
                <span style={styles.label}>AGE RANGE</span>
                <div style={styles.ageCards}>
                  {AGE_RANGES.map((range) => (
                    <button
                      key={range.value}
                      type="button"
                      role="radio"
                      aria-checked={ageRange === range.value}
                      style={styles.ageCard(ageRange === range.value)}
                      onClick={() => setAgeRange(range.value)}
                    >
                      {range.label}
                    </button>
                  ))}
                </div>
              </div>
              {ageRange === 'under_13' ? (
                <div style={styles.notice} role="note">
                  Halvane currently requires users to be at least 13 years old to create an account.
                </div>
              ) : null}
              <div style={styles.switchRow}>
                <div style={styles.switchText}>
                  <span style={styles.switchTitle}>Product updates by email</span>
                  <span style={styles.smallText}>
                    Occasional Halvane news, launches, and offers. You can turn this off in settings.
                  </span>
                </div>
                <button
                  type="button"
                  role="switch"
                  aria-checked={marketingOptIn}
                  aria-label="Product updates by email"
                  style={styles.switchTrack(marketingOptIn)}
                  onClick={() => setMarketingOptIn((on) => !on)}
                >
                  <span style={styles.switchKnob(marketingOptIn)} />
                </button>
              </div>
            </>
          ) : null}

          <button
            type="button"
            style={styles.primaryButton(!canSubmit || busy)}
            disabled={!canSubmit || busy}
            onClick={submit}
          >
            {signup ? (busy ? 'Creating account\u2026' : 'Create account') : busy ? 'Signing in\u2026' : 'Sign in'}
          </button>

          {signup ? (
            <p style={styles.smallText}>
              By creating an account you agree to our{' '}
              <button type="button" style={styles.inlineLink} onClick={() => openLegalPage('terms')}>
                Terms of Service
              </button>{' '}
              and{' '}
              <button type="button" style={styles.inlineLink} onClick={() => openLegalPage('privacy')}>
                Privacy Policy
              </button>
            </p>
          ) : (
            <button type="button" style={styles.linkButton} onClick={() => route.push('/(auth)/forgot-password')}>
              Forgot password?
            </button>
          )}
        </section>

        <p style={styles.footnote}>
          {signup
            ? 'You can update your profile details later, but we\u2019ll start you with a complete identity from day one.'
            : 'Your messages, communities, and profile will be ready when you get in.'}
        </p>
      </div>
    </div>
  );
}
