// The one Backend client of the page: session in local storage, refreshed automatically.

import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import { BACKEND_PUBLISHABLE_KEY, BACKEND_URL } from '../runtime/config';
import { BACKEND_SESSION_STORAGE_KEY } from '../runtime/storageKeys';
import { pageWebSocket } from './websocket';

function localStorageOrUndefined(): Storage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export function createBackendClient(url = BACKEND_URL, key = BACKEND_PUBLISHABLE_KEY): SupabaseClient {
  const transport = pageWebSocket();
  return createClient(url, key || 'missing-publishable-key', {
    auth: {
      storage: localStorageOrUndefined(),
      storageKey: BACKEND_SESSION_STORAGE_KEY,
      persistSession: true,
      autoRefreshToken: true,
      // The /auth/callback route reads e-mail links itself.
      detectSessionInUrl: false,
    },
    realtime: transport ? { transport: transport as never } : {},
  });
}

export const backend: SupabaseClient = createBackendClient();
