import { useState } from 'react';
import { resendVerification } from '../authFlows';
import { sanitizeRedirectPath } from '../authLinks';
import { useAuthDeps } from '../services';
import { DEV_MAILBOX_URL } from '../../runtime/config';
import { THEME } from '../../theme/tokens';
import { styles } from './authStyles';
import { useAuthRoute } from './routing';

export function CheckEmailScreen() {
  const route = useAuthRoute();
  const deps = useAuthDeps(route);
  const email = route.param('email') || undefined;
  const redirectTo = sanitizeRedirectPath(route.param('redirectTo'));
  const [busy, setBusy] = useState(false);

  return (
    <div style={styles.page} data-route="/(auth)/check-email">
      <div style={styles.column}>
        <section style={styles.panel}>
          <span style={styles.eyebrow}>ONE MORE STEP</span>
          <h1 style={styles.panelTitle}>Check your email</h1>
          <p style={styles.panelSubtitle}>
            We sent a verification link to <strong style={{ color: THEME.headerText }}>{email ?? 'your inbox'}</strong>
            . You need to verify your email before signing in.
          </p>
          <p style={styles.smallText}>
            After you click the verification link, you{'\u2019'}ll be brought back into Halvane automatically.
          </p>
          {DEV_MAILBOX_URL ? (
            <p style={styles.smallText} data-dev-mailbox>
              This app runs against the local Backend, which sends no e-mail: the verification link is in its dev
              mailbox at{' '}
              <a href={DEV_MAILBOX_URL} target="_blank" rel="noreferrer" style={{ color: THEME.accent }}>
                {DEV_MAILBOX_URL}
              </a>
              .
            </p>
          ) : null}
          <button
            type="button"
            style={styles.primaryButton(busy)}
            disabled={busy}
            onClick={() => {
              if (!busy) void resendVerification(deps, email, redirectTo, setBusy);
            }}
          >
            {busy ? 'Sending...' : 'Resend verification email'}
          </button>
          <button type="button" style={styles.secondaryButton()} onClick={() => route.replace('/(auth)/login')}>
            Back to sign in
          </button>
        </section>
      </div>
    </div>
  );
}
