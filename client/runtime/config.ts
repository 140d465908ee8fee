// Build-time settings (Vite env, prefix HALVANE_). Users never change these.

const env: ImportMetaEnv = (import.meta as ImportMeta).env ?? ({} as ImportMetaEnv);

function setting(value: string | undefined, fallback: string): string {
  const trimmed = typeof value === 'string' ? value.trim() : '';
  return trimmed || fallback;
}

function withoutTrailingSlash(url: string): string {
  return url.replace(/\/+$/, '');
}

/** Address of the Backend project. */
export const BACKEND_URL = withoutTrailingSlash(setting(env.HALVANE_BACKEND_URL, 'http://127.0.0.1:54321'));
/** Publishable (anonymous) API key of the Backend project. */
export const BACKEND_PUBLISHABLE_KEY = setting(env.HALVANE_BACKEND_PUBLISHABLE_KEY, '');
/** Address of the Voice service. */
export const VOICE_URL = setting(env.HALVANE_VOICE_URL, '');
/** Web origin placed in e-mail links when the page has none of its own; the local Backend serves the client at its root. */
export const APP_PUBLIC_ORIGIN = withoutTrailingSlash(setting(env.HALVANE_APP_ORIGIN, BACKEND_URL));
/** Emote service: its API host and its content (image) host. The defaults are the local stand-in. */
export const EMOTE_API_URL = withoutTrailingSlash(setting(env.HALVANE_EMOTE_API_URL, 'http://127.0.0.1:54330'));
export const EMOTE_CDN_URL = withoutTrailingSlash(setting(env.HALVANE_EMOTE_CDN_URL, EMOTE_API_URL));
/** The product's web site, shown where tokens cannot be bought in the app. */
export const PRODUCT_WEBSITE_URL = withoutTrailingSlash(setting(env.HALVANE_WEBSITE_URL, APP_PUBLIC_ORIGIN));
/** Legal page addresses. */
export const PRIVACY_URL = setting(env.HALVANE_PRIVACY_URL, '/privacy.html');
export const TERMS_URL = setting(env.HALVANE_TERMS_URL, '/terms.html');

/** True when the Backend address is this machine (the local development Backend). */
export function isLocalBackendUrl(url: string): boolean {
  try {
    const host = new URL(url).hostname;
    return host === 'localhost' || host === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(host);
  } catch {
    return false;
  }
}

/** The local Backend keeps the e-mails it would send in its dev mailbox; a hosted Backend has none. */
export const DEV_MAILBOX_URL: string | null = isLocalBackendUrl(BACKEND_URL) ? `${BACKEND_URL}/dev/mailbox` : null;
