// Build settings and host detection used by the account flows.

const DEFAULT_BACKEND_URL = 'http://127.0.0.1:54321';

function env(name: string): string | undefined {
  try {
    const value = (import.meta as any).env?.[name];
    return typeof value === 'string' && value.trim() ? value.trim() : undefined;
  } catch {
    return undefined;
  }
}

/** The web origin used in e-mail links when the page has none that a mail program can open. */
export function appPublicOrigin(): string {
  return (env('HALVANE_APP_ORIGIN') ?? env('HALVANE_BACKEND_URL') ?? DEFAULT_BACKEND_URL).replace(/\/+$/, '');
}

export function isDesktopHost(): boolean {
  try {
    const w = globalThis as any;
    return typeof w.window !== 'undefined' && (w.window.__HALVANE_IPC__ != null || w.window.__HALVANE_INTERNALS__ != null);
  } catch {
    return false;
  }
}
