// Read marks for rows that arrive while their conversation is open: seen when the window has focus, else when
// it regains focus with the conversation still open. Writes are coalesced per key.

export interface ReadMarker {
  /** A row arrived in the open conversation `key`; `stillOpen` tells later whether it is still open. */
  seen(key: string, stillOpen: () => boolean): void;
  /** Writes every pending mark now. */
  flush(): Promise<void>;
  /** Drops pending and deferred marks. */
  reset(): void;
}

export function windowHasFocus(): boolean {
  if (typeof document === 'undefined') return false;
  return document.visibilityState !== 'hidden' && document.hasFocus();
}

export function createReadMarker(
  write: (key: string) => Promise<unknown> | unknown,
  options: { delayMs?: number; focused?: () => boolean } = {},
): ReadMarker {
  const delayMs = options.delayMs ?? 1000;
  const focused = options.focused ?? windowHasFocus;
  const pending = new Set<string>();
  const deferred = new Map<string, () => boolean>();
  let timer: ReturnType<typeof setTimeout> | null = null;
  let listening = false;

  const flush = async () => {
    if (timer) clearTimeout(timer);
    timer = null;
    const keys = [...pending];
    pending.clear();
    for (const key of keys) {
      try {
        await write(key);
      } catch (error) {
        console.warn('Failed to write read mark', error);
      }
    }
  };
  const schedule = (key: string) => {
    pending.add(key);
    if (!timer) timer = setTimeout(() => void flush(), delayMs);
  };
  const onFocus = () => {
    for (const [key, stillOpen] of deferred) if (stillOpen()) schedule(key);
    deferred.clear();
  };
  const listen = () => {
    if (listening || typeof window === 'undefined') return;
    listening = true;
    window.addEventListener('focus', onFocus);
  };

  return {
    seen(key, stillOpen) {
      if (focused()) {
        deferred.delete(key);
        schedule(key);
      } else {
        deferred.set(key, stillOpen);
        listen();
      }
    },
    flush,
    reset() {
      if (timer) clearTimeout(timer);
      timer = null;
      pending.clear();
      deferred.clear();
    },
  };
}
