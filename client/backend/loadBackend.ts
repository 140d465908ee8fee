// Start-up path to the Backend: the client library is a chunk of its own, loaded only when a session may
// exist or a screen needs it, so the sign-in route renders without waiting for it.

import type { SupabaseClient } from '@supabase/supabase-js';
import { BACKEND_SESSION_STORAGE_KEY } from '../runtime/storageKeys';

let loading: Promise<SupabaseClient> | null = null;

/** The page's one Backend client (see ./client), loaded on first use. */
export function loadBackend(): Promise<SupabaseClient> {
  if (!loading) {
    loading = import('./client').then((module) => module.backend);
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}

/**
 * False when the Backend library has no stored session in this profile; the library would then answer
 * "no session" as well, so routing can decide without it.
 */
export function hasStoredSession(): boolean {
  try {
    return localStorage.getItem(BACKEND_SESSION_STORAGE_KEY) != null;
  } catch {
    return false;
  }
}
