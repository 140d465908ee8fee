// Desktop host detection: the host's document-start script defines two page globals before any client script.

export const HOST_IPC_GLOBAL = '__HALVANE_IPC__';
export const HOST_INTERNALS_GLOBAL = '__HALVANE_INTERNALS__';

/** True when the page's window carries either host bridge global; evaluated on every call. */
export function isDesktopHostRuntime(): boolean {
  try {
    if (typeof window === 'undefined') return false;
    const w = window as unknown as Record<string, unknown>;
    return w[HOST_IPC_GLOBAL] != null || w[HOST_INTERNALS_GLOBAL] != null;
  } catch {
    return false;
  }
}

/** Computed once when the client loads. */
export const IS_DESKTOP_HOST: boolean = isDesktopHostRuntime();
