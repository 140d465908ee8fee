// Profile rules: the username cooldown, the editor's checks, image object paths, marketing choices.

import { containsBlockedTerm, containsHtmlLikeMarkup, getBlockedTermMessage, getHtmlLikeMarkupMessage } from '../../accounts/contentChecks';
import type { ImageCropKind } from '../../media/imageCrop';

export const USERNAME_COOLDOWN_DAYS = 30;
const DAY_MS = 86_400_000;

/** Days still to wait before the username may change; 0 when it may change now. */
export function usernameCooldownDays(updatedAt: string | null | undefined, now = Date.now()): number {
  if (!updatedAt) return 0;
  const at = Date.parse(updatedAt);
  if (Number.isNaN(at)) return 0;
  const left = USERNAME_COOLDOWN_DAYS - Math.floor((now - at) / DAY_MS);
  return left > 0 ? left : 0;
}

export const usernameLockText = (days: number) => `Username change available in ${days} days`;

export interface ProfileInput {
  username: string;
  displayName: string;
  bio: string;
}

/** The first failing check of the profile editor, as its alert message; null when everything passes. */
export function profileInputError(input: ProfileInput): string | null {
  const username = input.username.trim();
  if (!username) return 'Username is required.';
  if (!/^[A-Za-z0-9_]{3,20}$/.test(username)) return 'Username must be 3-20 characters. Letters, numbers, underscores only.';
  if (containsBlockedTerm(username)) return getBlockedTermMessage('Username');
  for (const [text, field] of [[input.displayName, 'Display name'], [input.bio, 'Bio']] as const) {
    if (containsBlockedTerm(text)) return getBlockedTermMessage(field);
    if (containsHtmlLikeMarkup(text)) return getHtmlLikeMarkupMessage(field);
  }
  return null;
}

/** The image's extension and content type from the edited image's type. */
export function imageUploadType(mimeType: string | null | undefined): { extension: 'png' | 'webp' | 'jpg'; contentType: string } {
  const type = String(mimeType ?? '').toLowerCase();
  if (type.includes('png')) return { extension: 'png', contentType: 'image/png' };
  if (type.includes('webp')) return { extension: 'webp', contentType: 'image/webp' };
  return { extension: 'jpg', contentType: 'image/jpeg' };
}

export function imageObjectPath(kind: ImageCropKind, authId: string, extension: string, now = Date.now()): string {
  return `${kind === 'banner' ? 'banners/' : ''}${authId}-${now}.${extension}`;
}

/** The object of a stored address in the "avatars" bucket (the part after "/avatars/"), or null. */
export function avatarObjectOf(url: string | null | undefined): string | null {
  if (!url) return null;
  const at = url.indexOf('/avatars/');
  if (at < 0) return null;
  const name = url.slice(at + '/avatars/'.length).split(/[?#]/)[0];
  return name ? decodeURIComponent(name) : null;
}

export interface MarketingColumns {
  marketing_emails_enabled: boolean;
  marketing_emails_opted_in_at: string | null;
  marketing_emails_opted_in_source: string | null;
  marketing_emails_unsubscribed_at: string | null;
}

/** The marketing columns after switching e-mail updates on or off; the first opt-in is kept. */
export function marketingUpdate(current: Partial<MarketingColumns>, enabled: boolean, now = new Date().toISOString()): MarketingColumns {
  const optedInAt = current.marketing_emails_opted_in_at ?? null;
  const source = current.marketing_emails_opted_in_source ?? null;
  if (enabled) {
    return {
      marketing_emails_enabled: true,
      marketing_emails_opted_in_at: optedInAt ?? now,
      marketing_emails_opted_in_source: optedInAt ? source : 'settings',
      marketing_emails_unsubscribed_at: null,
    };
  }
  return { marketing_emails_enabled: false, marketing_emails_opted_in_at: optedInAt, marketing_emails_opted_in_source: source, marketing_emails_unsubscribed_at: now };
}

/** The avatar placeholder: first grapheme of the name, upper-cased unless an emoji; "?" without a name. */
export function avatarInitial(name: string | null | undefined): string {
  const text = String(name ?? '').trim();
  if (!text) return '?';
  const Segmenter = (Intl as unknown as { Segmenter?: new (l?: string, o?: object) => { segment(s: string): Iterable<{ segment: string }> } }).Segmenter;
  const first = Segmenter ? (new Segmenter(undefined, { granularity: 'grapheme' }).segment(text)[Symbol.iterator]().next().value?.segment ?? '') : Array.from(text)[0];
  return /\p{Extended_Pictographic}/u.test(first) ? first : first.toUpperCase();
}
