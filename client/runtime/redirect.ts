// Redirect targets carried through sign-in flows.

export const DEFAULT_SIGNED_IN_ROUTE = '/(shell)';

/**
 * Keeps a target only when it starts with "/" and not "//"; anything else becomes "/(shell)".
 * "/\" is refused as well: address parsers read it as "//", which would leave the app's origin.
 */
export function sanitizeRedirectPath(value: unknown): string {
  if (typeof value === 'string' && value.startsWith('/') && !value.startsWith('//') && !value.startsWith('/\\')) {
    return value;
  }
  return DEFAULT_SIGNED_IN_ROUTE;
}
