// Public server directory: search, discovery by category, and the explore view's grouping and order.

import type { SupabaseClient } from '@supabase/supabase-js';
import { categoryLabel, SERVER_CATEGORIES } from './catalog';
import { toServerRecord, type InvitePreview, type ServerRecord } from './types';

export type SearchPlan =
  | { kind: 'recent' }
  | { kind: 'handle'; pattern: string }
  | { kind: 'invite-code'; code: string }
  | { kind: 'text'; text: string };

/** How a (trimmed) query is searched. */
export function planSearch(query: string): SearchPlan {
  const q = query.trim();
  if (!q) return { kind: 'recent' };
  if (q.startsWith('h/')) return { kind: 'handle', pattern: q.slice(2) };
  if (/^[A-Za-z0-9]{8}$/.test(q)) return { kind: 'invite-code', code: q };
  return { kind: 'text', text: q };
}

/** One quoted filter value: double quotes and backslashes escaped, so the text can never add conditions. */
export function quoteFilterValue(text: string): string {
  return `"${text.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
}

export function textSearchFilter(text: string): string {
  const value = quoteFilterValue(`%${text}%`);
  return ['display_name', 'handle', 'description'].map((column) => `${column}.ilike.${value}`).join(',');
}

export interface DirectoryOptions {
  userId?: string | null;
  includeMemberships?: boolean;
  includeJoinRequests?: boolean;
}

const LOG = '[publicServerDirectory]';

/** Member counts, memberships and pending requests of the rows, asked at the same time; failures count as empty. */
export async function enrichServers(client: SupabaseClient, rows: Record<string, unknown>[], options: DirectoryOptions): Promise<ServerRecord[]> {
  const ids = rows.map((row) => Number(row.id));
  if (ids.length === 0) return [];
  const userId = options.userId ?? null;
  const counts = (async () => {
    const { data, error } = await client.rpc('get_server_member_counts', { p_server_ids: ids });
    if (error) throw error;
    return (data ?? []) as Array<{ server_id: number; member_count: number }>;
  })().catch((error) => {
    console.warn(`${LOG} get_server_member_counts failed:`, error);
    return [];
  });
  const memberships = (async () => {
    if (!options.includeMemberships || !userId) return [];
    const { data, error } = await client.from('server_members').select('server_id').eq('user_id', userId).in('server_id', ids);
    if (error) throw error;
    return (data ?? []) as Array<{ server_id: number }>;
  })().catch((error) => {
    console.warn(`${LOG} membership lookup failed:`, error);
    return [];
  });
  const requests = (async () => {
    if (!options.includeJoinRequests || !userId) return [];
    const { data, error } = await client
      .from('server_join_requests')
      .select('server_id')
      .eq('user_id', userId)
      .eq('status', 'pending')
      .in('server_id', ids);
    if (error) throw error;
    return (data ?? []) as Array<{ server_id: number }>;
  })().catch((error) => {
    console.warn(`${LOG} join request lookup failed:`, error);
    return [];
  });
  const [countRows, memberRows, requestRows] = await Promise.all([counts, memberships, requests]);
  const countById = new Map(countRows.map((r) => [String(r.server_id), Number(r.member_count) || 0]));
  const memberIds = new Set(memberRows.map((r) => String(r.server_id)));
  const pendingIds = new Set(requestRows.map((r) => String(r.server_id)));
  return rows.map((row) => {
    const record = toServerRecord(row);
    const id = String(row.id);
    record.member_count = countById.get(id) ?? (typeof row.member_count === 'number' ? row.member_count : 0);
    record.require_approval = Boolean(row.require_approval);
    if (userId && options.includeMemberships) record.isMember = memberIds.has(id) || Boolean(row.isMember);
    if (userId && options.includeJoinRequests) record.pending_join_request = pendingIds.has(id) || Boolean(row.pending_join_request);
    return record;
  });
}

function previewToRow(preview: InvitePreview): Record<string, unknown> {
  return {
    id: preview.id,
    display_name: preview.display_name,
    name: preview.display_name,
    handle: preview.handle,
    icon_url: preview.icon_url,
    description: preview.description,
    category: preview.category,
    visibility: preview.visibility,
    member_count: preview.member_count,
    require_approval: preview.require_approval,
    invite_code: preview.invite_code ?? null,
    isMember: preview.already_member,
    pending_join_request: preview.pending_join_request,
  };
}

export async function searchPublicServers(client: SupabaseClient, query: string, limit = 30, options: DirectoryOptions = {}): Promise<ServerRecord[]> {
  const plan = planSearch(query);
  let rows: Record<string, unknown>[];
  if (plan.kind === 'invite-code') {
    const { data, error } = await client.from('servers').select('*').eq('invite_code', plan.code).limit(limit);
    if (error) throw error;
    rows = data ?? [];
    if (rows.length === 0) {
      // Private servers are not selectable: their code is looked up through the invite preview.
      const preview = await client.rpc('get_server_invite_preview', { p_invite_code: plan.code });
      if (preview.error) throw preview.error;
      const first = (Array.isArray(preview.data) ? preview.data[0] : preview.data) as InvitePreview | null | undefined;
      rows = first ? [previewToRow(first)] : [];
    }
  } else {
    let request = client.from('servers').select('*').eq('visibility', 'public');
    if (plan.kind === 'handle') request = request.ilike('handle', plan.pattern);
    if (plan.kind === 'text') request = request.or(textSearchFilter(plan.text));
    const { data, error } = await request.order('created_at', { ascending: false }).limit(limit);
    if (error) throw error;
    rows = data ?? [];
  }
  return enrichServers(client, rows, options);
}

export async function fetchPublicServerDiscovery(client: SupabaseClient, category = 'all', limit = 50, options: DirectoryOptions = {}): Promise<ServerRecord[]> {
  let request = client.from('servers').select('*').eq('visibility', 'public');
  if (category !== 'all') request = request.eq('category', category);
  const { data, error } = await request.order('created_at', { ascending: false }).limit(limit);
  if (error) throw error;
  return enrichServers(client, data ?? [], options);
}

/** The shell explore view's groups, all computed from the unfiltered results. */
export function exploreViewModel(results: readonly ServerRecord[], query: string, category: string) {
  const featured = results.slice(0, 3);
  const counts = new Map<string, number>([['all', results.length]]);
  for (const c of SERVER_CATEGORIES) counts.set(c.key, 0);
  for (const server of results) {
    const key = SERVER_CATEGORIES.some((c) => c.key === server.category) ? String(server.category) : 'other';
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  const filtered = category === 'all' ? [...results] : results.filter((s) => (s.category || 'other') === category);
  const list = filtered.sort(
    (a, b) => (b.member_count ?? 0) - (a.member_count ?? 0) || (a.display_name || a.name || '').localeCompare(b.display_name || b.name || ''),
  );
  return { featured, counts, list, heading: query.trim() ? 'Search results' : 'Popular now' };
}

/** The featured card's second line: "h/" + handle, else the category label, else "Community". */
export function featuredSubtitle(server: ServerRecord): string {
  if (server.handle) return `h/${server.handle}`;
  return categoryLabel(server.category) ?? 'Community';
}

export function formatMemberCount(count: number): string {
  return `${Math.max(0, Math.round(count)).toString().replace(/\B(?=(\d{3})+(?!\d))/g, ',')} members`;
}

/** "1 member" only for exactly one. */
export function memberCountLabel(count: number): string {
  return `${count} ${count === 1 ? 'member' : 'members'}`;
}
