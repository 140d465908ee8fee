import { THEME } from '../../theme/tokens';
import {
  checkPassword,
  getPasswordStrength,
  PASSWORD_STRENGTH_EMPTY_SEGMENT,
  PASSWORD_STRENGTH_SEGMENTS,
} from '../passwordPolicy';

/** Shown under a new-password field while it is non-empty. */
export function PasswordStrengthMeter({ password }: { password: string }) {
  const result = checkPassword(password);
  const strength = getPasswordStrength(result.score);
  return (
    <div data-testid="password-strength" style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
        <div style={{ display: 'flex', gap: 4, flex: 1 }} aria-hidden="true">
          {Array.from({ length: PASSWORD_STRENGTH_SEGMENTS }, (_, i) => (
            <div
              key={i}
              style={{
                flex: 1,
                height: 4,
                borderRadius: 2,
                background: i < strength.filled ? strength.color : PASSWORD_STRENGTH_EMPTY_SEGMENT,
              }}
            />
          ))}
        </div>
        <span style={{ fontSize: 12, fontWeight: 700, color: strength.color }}>{strength.label}</span>
      </div>
      <ul style={{ listStyle: 'none', margin: 0, padding: 0, display: 'flex', flexDirection: 'column', gap: 2 }}>
        {result.requirements.map((r) => (
          <li
            key={r.key}
            data-met={r.met ? 'true' : 'false'}
            style={{ fontSize: 12, color: r.met ? THEME.success : THEME.textFaint }}
          >
            <span aria-hidden="true" style={{ display: 'inline-block', width: 16 }}>
              {r.met ? '✓' : '○'}
            </span>
            {r.label}
          </li>
        ))}
      </ul>
    </div>
  );
}
