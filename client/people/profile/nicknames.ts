// Per-server display names: the nicknames of the server whose channel is open, loaded on selection and kept
// live through the "server_nicknames" change feed.

import { useSyncExternalStore } from 'react';
import type { RealtimeChannel } from '@supabase/supabase-js';
import { loadBackend } from '../../backend/loadBackend';
import { onAccountScopeEnd } from '../../runtime/accountScope';

type Row = { server_id?: unknown; user_id?: unknown; nickname?: unknown; enabled?: unknown };

const byServer = new Map<string, Map<string, string>>();
const listeners = new Set<() => void>();
let version = 0;
let watched: { serverId: string; channel: RealtimeChannel | null } | null = null;

function emit(): void {
  version++;
  for (const listener of listeners) listener();
}

/** The shown nickname of a row: only an enabled, non-empty one counts. */
export function nicknameOfRow(row: Row | null | undefined): string | null {
  if (!row || row.enabled === false) return null;
  const name = typeof row.nickname === 'string' ? row.nickname.trim() : '';
  return name || null;
}

function applyRow(serverId: string, row: Row | null | undefined, removed: boolean): void {
  if (!row || typeof row.user_id !== 'string' || String(row.server_id) !== serverId) return;
  const names = byServer.get(serverId) ?? new Map<string, string>();
  const name = removed ? null : nicknameOfRow(row);
  if (name) names.set(row.user_id, name);
  else names.delete(row.user_id);
  byServer.set(serverId, names);
  emit();
}

export function getServerNickname(serverId: unknown, userId: unknown): string | null {
  if (serverId == null || typeof userId !== 'string') return null;
  return byServer.get(String(serverId))?.get(userId) ?? null;
}

/** Sets or clears a nickname locally (after the user saved their own). */
export function setLocalServerNickname(serverId: unknown, userId: string, nickname: string | null): void {
  if (serverId == null) return;
  applyRow(String(serverId), { server_id: String(serverId), user_id: userId, nickname, enabled: true }, !nickname);
}

/** Loads the server's nicknames and follows their changes; one server at a time. */
export async function watchServerNicknames(serverId: unknown): Promise<void> {
  const id = serverId == null ? null : String(serverId);
  if (watched?.serverId === id) return;
  const client = await loadBackend();
  if (watched?.channel) void client.removeChannel(watched.channel);
  watched = id ? { serverId: id, channel: null } : null;
  if (!id || !/^[0-9]{1,18}$/.test(id)) return;
  const mine = watched!;
  mine.channel = client
    .channel(`server_nicknames:${id}:${Date.now()}`)
    .on('postgres_changes' as never, { event: '*', schema: 'public', table: 'server_nicknames', filter: `server_id=eq.${id}` } as never, (payload: { eventType?: string; new?: Row; old?: Row }) => {
      if (payload.eventType === 'DELETE') applyRow(id, payload.old, true);
      else applyRow(id, payload.new, false);
    })
    .subscribe();
  const { data, error } = await client.from('server_nicknames').select('server_id, user_id, nickname, enabled').eq('server_id', id);
  if (error || watched !== mine) return;
  const names = new Map<string, string>();
  for (const row of (data ?? []) as Row[]) {
    const name = nicknameOfRow(row);
    if (name && typeof row.user_id === 'string') names.set(row.user_id, name);
  }
  byServer.set(id, names);
  emit();
}

onAccountScopeEnd(async () => {
  const last = watched;
  watched = null;
  byServer.clear();
  emit();
  if (last?.channel) await (await loadBackend()).removeChannel(last.channel).catch(() => undefined);
});

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The user's nickname in the server (re-rendering when it changes). */
export function useServerNickname(serverId: unknown, userId: unknown): string | null {
  useSyncExternalStore(subscribe, () => version, () => version);
  return getServerNickname(serverId, userId);
}
