export type PasswordRequirementKey = 'length' | 'uppercase' | 'lowercase' | 'number' | 'special';

export interface PasswordRequirement {
  key: PasswordRequirementKey;
  label: string;
  met: boolean;
}

export interface PasswordCheck {
  score: number;
  requirements: PasswordRequirement[];
  valid: boolean;
}

const RULES: ReadonlyArray<{ key: PasswordRequirementKey; label: string; test: (p: string) => boolean }> = [
  { key: 'length', label: 'At least 12 characters', test: (p) => p.length >= 12 },
  { key: 'uppercase', label: 'One uppercase letter', test: (p) => /[A-Z]/.test(p) },
  { key: 'lowercase', label: 'One lowercase letter', test: (p) => /[a-z]/.test(p) },
  { key: 'number', label: 'One number', test: (p) => /[0-9]/.test(p) },
  { key: 'special', label: 'One special character', test: (p) => /[^A-Za-z0-9]/.test(p) },
];

/** The password policy. The password is taken exactly as typed (nothing is trimmed). */
export function checkPassword(password: string): PasswordCheck {
  const value = typeof password === 'string' ? password : '';
  const requirements = RULES.map((rule) => ({ key: rule.key, label: rule.label, met: rule.test(value) }));
  const score = requirements.filter((r) => r.met).length;
  return { score, requirements, valid: score === RULES.length };
}

export const PASSWORD_TOO_WEAK_MESSAGE =
  'Use at least 12 characters with an uppercase letter, a number, and a special character.';

export const PASSWORD_STRENGTH_SEGMENTS = 4;

export interface PasswordStrength {
  /** Number of the four bar segments that are filled. */
  filled: number;
  color: string;
  label: 'Weak' | 'Fair' | 'Good' | 'Strong';
}

/** What the strength meter shows for a policy score (0 to 5). */
export function getPasswordStrength(score: number): PasswordStrength {
  const filled = Math.max(0, Math.min(score, PASSWORD_STRENGTH_SEGMENTS));
  if (score >= 4) return { filled, color: '#34C759', label: 'Strong' };
  if (score === 3) return { filled, color: '#FFCC00', label: 'Good' };
  if (score === 2) return { filled, color: '#FF9500', label: 'Fair' };
  return { filled, color: '#FF3B30', label: 'Weak' };
}

export const PASSWORD_STRENGTH_EMPTY_SEGMENT = 'rgba(255, 255, 255, 0.1)';
