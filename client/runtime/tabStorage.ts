// Per-tab store over the page's session storage (lives as long as the tab or window).

function storage(): Storage | null {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage;
  } catch {
    return null;
  }
}

export const tabStorage = {
  get(key: string): string | null {
    try {
      return storage()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  },
  set(key: string, value: string): void {
    try {
      storage()?.setItem(key, value);
    } catch {
      // dropped
    }
  },
  remove(key: string): void {
    try {
      storage()?.removeItem(key);
    } catch {
      // dropped
    }
  },
};
