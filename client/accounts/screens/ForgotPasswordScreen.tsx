import { useState } from 'react';
import { requestPasswordReset } from '../authFlows';
import { isWellFormedEmail, normalizeEmailInput } from '../signupRules';
import { useAuthDeps } from '../services';
import { styles } from './authStyles';
import { TextField } from './fields';
import { useAuthRoute } from './routing';

export function ForgotPasswordScreen() {
  const route = useAuthRoute();
  const deps = useAuthDeps(route);
  const [email, setEmail] = useState('');
  const [busy, setBusy] = useState(false);
  const valid = isWellFormedEmail(normalizeEmailInput(email));

  const submit = () => {
    if (!busy) void requestPasswordReset(deps, email, setBusy);
  };

  return (
    <div style={styles.page} data-route="/(auth)/forgot-password">
      <div style={styles.column}>
        <section style={styles.panel}>
          <span style={styles.eyebrow}>ACCOUNT RECOVERY</span>
          <h1 style={styles.panelTitle}>Forgot your password?</h1>
          <p style={styles.panelSubtitle}>Enter your email and we'll send you a reset link.</p>
          <TextField
            label="EMAIL"
            type="email"
            value={email}
            placeholder="you@example.com"
            autoComplete="email"
            plain
            enterKeyHint="send"
            onEnter={submit}
            onChange={setEmail}
          />
          <button type="button" style={styles.primaryButton(!valid || busy)} disabled={!valid || busy} onClick={submit}>
            {busy ? 'Sending reset link...' : 'Send reset link'}
          </button>
          <button type="button" style={styles.secondaryButton()} onClick={() => route.replace('/(auth)/login')}>
            Back to sign in
          </button>
        </section>
      </div>
    </div>
  );
}
