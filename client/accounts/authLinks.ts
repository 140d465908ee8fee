import { APP_PUBLIC_ORIGIN } from '../runtime/config';
import { isDesktopHostRuntime } from '../runtime/host';
import { DEFAULT_SIGNED_IN_ROUTE, sanitizeRedirectPath as sanitizeTarget } from '../runtime/redirect';
import { PASSWORD_RECOVERY_FLAG_KEY } from '../runtime/storageKeys';

export { PASSWORD_RECOVERY_FLAG_KEY };

export const AUTH_CALLBACK_PATH = '/auth/callback';

/** A route parameter as the router hands it over: a repeated parameter is read as its first value. */
export type RouteParam = string | readonly string[] | null | undefined;

export function firstParam(value: RouteParam): string | undefined {
  if (Array.isArray(value)) return typeof value[0] === 'string' ? value[0] : undefined;
  return typeof value === 'string' ? value : undefined;
}

/** Keeps in-app paths only ("/..." but not "//..."); anything else becomes the shell. */
export function sanitizeRedirectPath(value: RouteParam): string {
  return sanitizeTarget(firstParam(value) ?? DEFAULT_SIGNED_IN_ROUTE);
}

export type AuthCallbackOptions = string | { mode?: string | null; redirectTo?: string | null } | null | undefined;

/** The origin placed in e-mail links: the page's own one in a browser, the app public origin in the desktop host. */
export function resolveAuthCallbackOrigin(): string {
  if (!isDesktopHostRuntime()) {
    try {
      const origin = typeof window !== 'undefined' ? window.location?.origin : undefined;
      if (origin && origin !== 'null' && /^https?:/i.test(origin)) return origin;
    } catch {
      // no page origin: fall through to the setting
    }
  }
  return APP_PUBLIC_ORIGIN;
}

export function buildAuthCallbackUrl(origin: string, options?: AuthCallbackOptions): string {
  const { mode, redirectTo } = typeof options === 'string' ? { mode: options, redirectTo: undefined } : options ?? {};
  const base = `${origin.replace(/\/+$/, '')}${AUTH_CALLBACK_PATH}`;
  const query = new URLSearchParams();
  if (mode) query.set('mode', mode);
  if (redirectTo) query.set('redirectTo', redirectTo);
  const text = query.toString();
  return text ? `${base}?${text}` : base;
}

export function getAuthCallbackUrl(options?: AuthCallbackOptions): string {
  return buildAuthCallbackUrl(resolveAuthCallbackOrigin(), options);
}

/** Parses a query or fragment text ("?" / "#" optional); a repeated key keeps its first value. */
export function parseParamText(text: string | null | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  if (!text) return out;
  const body = text.startsWith('?') || text.startsWith('#') ? text.slice(1) : text;
  for (const [key, value] of new URLSearchParams(body)) {
    if (!(key in out)) out[key] = value;
  }
  return out;
}

function splitAddress(address: string | null | undefined): { query: string; fragment: string } {
  if (!address) return { query: '', fragment: '' };
  const hashAt = address.indexOf('#');
  const beforeHash = hashAt >= 0 ? address.slice(0, hashAt) : address;
  const fragment = hashAt >= 0 ? address.slice(hashAt + 1) : '';
  const queryAt = beforeHash.indexOf('?');
  return { query: queryAt >= 0 ? beforeHash.slice(queryAt + 1) : '', fragment };
}

/**
 * One parameter set from the page address (query, then fragment) and the initial link
 * (query, then fragment); a key seen again overwrites the earlier value.
 */
export function collectCallbackParams(pageAddress: string | null | undefined, initialLink?: string | null): Record<string, string> {
  const page = splitAddress(pageAddress);
  const initial = splitAddress(initialLink);
  return Object.assign(
    {},
    parseParamText(page.query),
    parseParamText(page.fragment),
    parseParamText(initial.query),
    parseParamText(initial.fragment),
  );
}

export interface AuthCallbackPlan {
  code?: string;
  accessToken?: string;
  refreshToken?: string;
  recovery: boolean;
  target: string;
}

export function planAuthCallback(
  params: Record<string, string>,
  route: { mode?: RouteParam; type?: RouteParam; redirectTo?: RouteParam },
): AuthCallbackPlan {
  const recovery = [firstParam(route.mode), firstParam(route.type), params.mode, params.type].some((v) => v === 'recovery');
  return {
    code: params.code || undefined,
    accessToken: params.access_token || undefined,
    refreshToken: params.refresh_token || undefined,
    recovery,
    target: sanitizeRedirectPath(params.redirectTo || firstParam(route.redirectTo)),
  };
}

let initialLink: string | null = null;
try {
  initialLink = typeof window !== 'undefined' ? window.location?.href ?? null : null;
} catch {
  initialLink = null;
}

/** The address the application was opened with (taken when this module first loads). */
export function getInitialLink(): string | null {
  return initialLink;
}
