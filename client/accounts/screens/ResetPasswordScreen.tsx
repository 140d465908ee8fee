import { useEffect, useState } from 'react';
import { updateRecoveredPassword } from '../authFlows';
import { checkPassword } from '../passwordPolicy';
import { useAuthDeps } from '../services';
import { styles } from './authStyles';
import { PasswordField } from './fields';
import { PasswordStrengthMeter } from './PasswordStrengthMeter';
import { useAuthRoute } from './routing';

export function ResetPasswordScreen() {
  const route = useAuthRoute();
  const deps = useAuthDeps(route);
  const [ready, setReady] = useState(false);
  const [password, setPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let alive = true;
    void (async () => {
      const session = await deps
        .getBackend()
        .then((backend) => backend.auth.getSession())
        .then(({ data }) => data?.session ?? null)
        .catch(() => null);
      if (!alive) return;
      if (!session) {
        deps.showAlert('Reset link expired', 'Open the latest password reset email and try again.');
        deps.replace('/(auth)/forgot-password');
        return;
      }
      setReady(true);
    })();
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (!ready) return <div style={styles.blank} data-route="/(auth)/reset-password" />;

  const canSubmit = checkPassword(password).valid && password === confirmation && !busy;
  const submit = () => {
    if (!busy) void updateRecoveredPassword(deps, password, confirmation, setBusy);
  };

  return (
    <div style={styles.page} data-route="/(auth)/reset-password">
      <div style={styles.column}>
        <section style={styles.panel}>
          <span style={styles.eyebrow}>ACCOUNT RECOVERY</span>
          <h1 style={styles.panelTitle}>Set a new password</h1>
          <p style={styles.panelSubtitle}>Choose a new password for your account, then we'll take you back into Halvane.</p>
          <PasswordField
            label="NEW PASSWORD"
            value={password}
            placeholder="At least 12 characters"
            showLabel="Show password"
            hideLabel="Hide password"
            autoComplete="new-password"
            onChange={setPassword}
          />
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
          <button type="button" style={styles.primaryButton(!canSubmit)} disabled={!canSubmit} onClick={submit}>
            {busy ? 'Updating password...' : 'Update password'}
          </button>
        </section>
      </div>
    </div>
  );
}
