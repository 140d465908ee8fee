// The rotating emote: up to 32 popular emotes loaded when a composer starts, advancing every 3000 ms from a
// random start. Its current emote is the icon of the composer's emote button and of the add-reaction buttons.

import { useEffect, useSyncExternalStore } from 'react';
import { searchSevenTvPublicEmotes, type Emote } from './sevenTv';
import { rememberEmote } from './emoteAddresses';

export const ROTATING_EMOTE_POOL_SIZE = 32;
export const ROTATING_EMOTE_INTERVAL_MS = 3000;

interface RotatingState {
  pool: Emote[];
  index: number;
}

let state: RotatingState = { pool: [], index: 0 };
let loading: Promise<void> | null = null;
let timer: ReturnType<typeof setInterval> | null = null;
let starters = 0;
const listeners = new Set<() => void>();

function set(next: RotatingState) {
  state = next;
  for (const listener of listeners) listener();
}

function load(): Promise<void> {
  if (state.pool.length || loading) return loading ?? Promise.resolve();
  loading = searchSevenTvPublicEmotes({ query: '', page: 1, limit: ROTATING_EMOTE_POOL_SIZE, filter: { authentic: true }, sort: { value: 'popularity', order: 'DESCENDING' } })
    .then((result) => {
      const pool = result.items.slice(0, ROTATING_EMOTE_POOL_SIZE);
      for (const emote of pool) rememberEmote(emote);
      set({ pool, index: pool.length ? Math.floor(Math.random() * pool.length) : 0 });
    })
    .catch(() => console.warn('[Emotes] Failed to load the rotating emotes'))
    .finally(() => {
      loading = null;
    });
  return loading;
}

/** Starts the rotation while a composer is shown; the returned function stops it. */
export function startRotatingEmote(): () => void {
  starters += 1;
  void load();
  timer ??= setInterval(() => {
    if (state.pool.length > 1) set({ pool: state.pool, index: (state.index + 1) % state.pool.length });
  }, ROTATING_EMOTE_INTERVAL_MS);
  return () => {
    starters -= 1;
    if (starters <= 0 && timer) {
      clearInterval(timer);
      timer = null;
      starters = 0;
    }
  };
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useRotatingEmoteState(): RotatingState {
  return useSyncExternalStore(subscribe, () => state, () => state);
}

/** The current rotating emote, or null before the pool has loaded. */
export function useRotatingEmote(): Emote | null {
  const current = useRotatingEmoteState();
  return current.pool[current.index] ?? null;
}

/** Runs the rotation for the life of the calling view. */
export function useRotatingEmoteTimer(): void {
  useEffect(() => startRotatingEmote(), []);
}
