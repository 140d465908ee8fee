// The user's servers: loaded through get_my_servers into the shell's data, kept current by the change feed.

import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { getShellData, setShellData } from '../shell/shellData';
import { toServerRecord, type ServerRecord } from './types';
import { accountScopeGuard } from '../runtime/accountScope';

/** The user's servers with `my_role`; errors propagate to the caller. */
export async function fetchMyServers(client: SupabaseClient, userId: string): Promise<ServerRecord[]> {
  const [servers, roles] = await Promise.all([
    client.rpc('get_my_servers'),
    client.from('server_members').select('server_id, role').eq('user_id', userId),
  ]);
  if (servers.error) throw servers.error;
  const roleById = new Map(((roles.data ?? []) as Array<{ server_id: number; role: string }>).map((r) => [String(r.server_id), r.role]));
  return ((servers.data ?? []) as Record<string, unknown>[]).map((row) => {
    const record = toServerRecord(row);
    record.my_role = roleById.get(String(row.id)) ?? (row.member_role as string | null | undefined) ?? (row.my_role as string | null | undefined) ?? null;
    record.isMember = true;
    return record;
  });
}

let loadSeq = 0;

/** Loads the user's servers into the shell; the shell shows no servers when the load fails. */
export async function reloadMyServers(client: SupabaseClient, userId: string | null | undefined): Promise<ServerRecord[]> {
  const seq = ++loadSeq;
  if (!userId) {
    setShellData({ servers: [] });
    return [];
  }
  const current = accountScopeGuard();
  try {
    const servers = await fetchMyServers(client, userId);
    // A list read for an account that is no longer shown is dropped.
    if (seq === loadSeq && current()) setShellData({ servers });
    return servers;
  } catch (error) {
    console.error('Failed to load servers', error);
    if (seq === loadSeq && current()) setShellData({ servers: [] });
    return [];
  }
}

export function myServerRecords(): ServerRecord[] {
  return getShellData().servers as ServerRecord[];
}

/** Merges an updated row into the list (the "server_updates" feed). */
export function mergeServerUpdate(row: Record<string, unknown>): void {
  const servers = myServerRecords();
  const index = servers.findIndex((s) => String(s.id) === String(row.id));
  if (index < 0) return;
  const next = [...servers];
  next[index] = { ...servers[index], ...toServerRecord(row), my_role: servers[index].my_role, isMember: true };
  setShellData({ servers: next });
}

/**
 * Listens to updates of the user's servers and to changes of the user's own memberships (joins approved,
 * removals), reloading the list for the latter. Returns the stop function.
 */
export function watchMyServers(client: SupabaseClient, userId: string): () => void {
  const channels: RealtimeChannel[] = [];
  channels.push(
    client
      .channel('server_updates')
      .on('postgres_changes' as never, { event: 'UPDATE', schema: 'public', table: 'servers' } as never, (payload: { new: Record<string, unknown> }) =>
        mergeServerUpdate(payload.new),
      )
      .subscribe(),
  );
  channels.push(
    client
      .channel(`server_memberships_${userId}`)
      .on('postgres_changes' as never, { event: '*', schema: 'public', table: 'server_members', filter: `user_id=eq.${userId}` } as never, () => {
        void reloadMyServers(client, userId);
      })
      .subscribe(),
  );
  return () => {
    for (const channel of channels) void client.removeChannel(channel);
  };
}
