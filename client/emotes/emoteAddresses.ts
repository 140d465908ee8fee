// Resolved emote image addresses (lower-cased name → 2x address on the content host), shared by the message text
// renderer and the composer. Views subscribe to the version and ask for the names they show.

import { useEffect, useSyncExternalStore } from 'react';
import { resolveSevenTvEmoteByName, sevenTvEmoteUrl, type Emote } from './sevenTv';

const addresses = new Map<string, string>();
const listeners = new Set<() => void>();
let version = 0;

function bump() {
  version += 1;
  for (const listener of listeners) listener();
}

export function knownEmoteAddress(lowerName: string): string | null {
  return addresses.get(lowerName) ?? null;
}

/** Keeps an emote the user picked or the service answered, so its token shows at once. */
export function rememberEmote(emote: Emote): void {
  const key = emote.name.toLowerCase();
  if (addresses.has(key)) return;
  addresses.set(key, sevenTvEmoteUrl(emote.id, '2x'));
  bump();
}

/** Resolves the names not known yet (in parallel); lookups never fail. */
export async function resolveEmoteAddresses(names: readonly string[]): Promise<void> {
  const missing = names.filter((name) => !addresses.has(name.toLowerCase()));
  if (missing.length === 0) return;
  const found = await Promise.all(missing.map((name) => resolveSevenTvEmoteByName(name)));
  let changed = false;
  for (const emote of found) {
    if (emote && !addresses.has(emote.name.toLowerCase())) {
      addresses.set(emote.name.toLowerCase(), sevenTvEmoteUrl(emote.id, '2x'));
      changed = true;
    }
  }
  if (changed) bump();
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Re-renders when addresses arrive; resolves the given names once they change. */
export function useEmoteAddresses(names: readonly string[]): number {
  const current = useSyncExternalStore(subscribe, () => version, () => version);
  const key = names.join('\n');
  useEffect(() => {
    if (names.length) void resolveEmoteAddresses(names);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return current;
}
