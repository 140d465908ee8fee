import disposableEmailDomains from './data/disposableEmailDomains.json';

export type AgeRange = 'under_13' | '13_17' | '18_plus';

export const AGE_RANGES: ReadonlyArray<{ value: AgeRange; label: string }> = [
  { value: 'under_13', label: 'Under 13' },
  { value: '13_17', label: '13\u201317' },
  { value: '18_plus', label: '18+' },
];

export const USERNAME_MAX_LENGTH = 20;
export const USERNAME_MIN_LENGTH = 3;
export const DISPLAY_NAME_MAX_LENGTH = 40;
export const DISPLAY_NAME_MIN_LENGTH = 2;

/** Lower-case, only a-z, 0-9 and "_", at most 20 characters. */
export function normalizeUsernameInput(text: string): string {
  return String(text ?? '')
    .toLowerCase()
    .replace(/[^a-z0-9_]/g, '')
    .slice(0, USERNAME_MAX_LENGTH);
}

/** The sign-in / sign-up e-mail as used everywhere: trimmed and lower-cased. */
export function normalizeEmailInput(text: string): string {
  return String(text ?? '').trim().toLowerCase();
}

const WELL_FORMED_EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function isWellFormedEmail(email: string): boolean {
  return WELL_FORMED_EMAIL.test(email);
}

function randomSuffix(random: () => number): number {
  return 100 + Math.floor(random() * 900);
}

/**
 * A username proposal from the display name, else the e-mail's local part, else "member".
 * Results shorter than three characters get "_" and a number from 100 to 999 appended.
 */
export function suggestUsername(email: string, displayName: string, random: () => number = Math.random): string {
  const localPart = String(email ?? '').trim().split('@')[0] ?? '';
  const source = String(displayName ?? '').trim() || localPart.trim() || 'member';
  const normalized = normalizeUsernameInput(source.replace(/\s+/g, '_'));
  if (normalized.length >= USERNAME_MIN_LENGTH) return normalized;
  return `${normalized || 'member'}_${randomSuffix(random)}`;
}

function splitAtFirst(text: string, separator: string): [string, string] | null {
  const index = text.indexOf(separator);
  if (index < 0) return null;
  return [text.slice(0, index), text.slice(index + separator.length)];
}

/** Trimmed, lower-cased, with any "+suffix" of the local part removed. */
export function canonicalizeSignupEmail(email: string): string {
  const value = normalizeEmailInput(email);
  const parts = splitAtFirst(value, '@');
  if (!parts) return value;
  const [local, domain] = parts;
  if (!local || !domain) return value;
  const plus = local.indexOf('+');
  return `${plus >= 0 ? local.slice(0, plus) : local}@${domain}`;
}

export function getEmailDomain(email: string): string {
  const parts = splitAtFirst(normalizeEmailInput(email), '@');
  if (!parts) return '';
  return parts[1].replace(/\.+$/, '');
}

const DISPOSABLE_DOMAINS: ReadonlySet<string> = new Set(
  (disposableEmailDomains as string[]).map((d) => d.trim().toLowerCase()),
);

/** True for an address at one of the built-in throw-away mail domains (exact domain only). */
export function isBlockedSignupEmailDomain(email: string): boolean {
  const domain = getEmailDomain(email);
  return domain.length > 0 && DISPOSABLE_DOMAINS.has(domain);
}
