// Backend calls of server administration: roles, members, the member panel's list and count, the settings
// context, profile, privacy, images, the published look and deletion.

import type { SupabaseClient } from '@supabase/supabase-js';
import { toBackendError } from '../backend/errors';
import { firstRow } from './membership';
import {
  attachOwnedGuildPlans,
  ownedPlansFromMemberships,
  sortMembersByPrivilege,
  type MemberListEntry,
  type ServerRoleRecord,
} from './roles';

type Id = string | number;
export type Result = { error: string | null };
const ok: Result = { error: null };
const failed = (error: unknown): Result => ({ error: toBackendError(error).message });

// ---------------------------------------------------------------------------------------------------------
// Roles and settings members
// ---------------------------------------------------------------------------------------------------------
export async function fetchServerRoles(client: SupabaseClient, serverId: Id): Promise<ServerRoleRecord[]> {
  const { data, error } = await client.from('server_roles').select('*').eq('server_id', Number(serverId)).order('position', { ascending: false });
  if (error) console.warn('[ServerSettings] roles failed:', error.message);
  return (data as ServerRoleRecord[] | null) ?? [];
}

export async function saveServerRole(
  client: SupabaseClient,
  serverId: Id,
  roleId: Id | null,
  fields: { name: string; color: string; permissions: Record<string, boolean>; upload_limit_bytes: number },
): Promise<Result> {
  const { error } =
    roleId == null
      ? await client.from('server_roles').insert({ ...fields, server_id: Number(serverId), position: 10 })
      : await client.from('server_roles').update(fields).eq('id', Number(roleId));
  return error ? failed(error) : ok;
}

/** Not checked: the list is reloaded either way. */
export async function deleteServerRole(client: SupabaseClient, roleId: Id): Promise<void> {
  await client.from('server_roles').delete().eq('id', Number(roleId));
}

export interface SettingsMember {
  id: number;
  server_id: number;
  user_id: string;
  role: string;
  roles: string[];
  username?: string | null;
  display_name?: string | null;
  avatar_url?: string | null;
  email?: string | null;
}

/** Null on error (logged): the list stays as it was. */
export async function fetchSettingsMembers(client: SupabaseClient, serverId: Id): Promise<SettingsMember[] | null> {
  const { data, error } = await client.rpc('get_server_settings_members', { p_server_id: Number(serverId) });
  if (error) {
    console.warn('[ServerSettings] members failed:', error.message);
    return null;
  }
  return ((data as SettingsMember[] | null) ?? []).map((m) => ({ ...m, roles: Array.isArray(m.roles) && m.roles.length ? m.roles : [m.role] }));
}

export async function assignMemberRole(client: SupabaseClient, memberId: Id, roleId: Id): Promise<Result> {
  const { error } = await client.rpc('assign_server_member_role', { p_member_id: Number(memberId), p_role_id: Number(roleId) });
  return error ? failed(error) : ok;
}

/** Not checked: the list is reloaded either way. */
export async function kickMember(client: SupabaseClient, memberId: Id): Promise<void> {
  await client.from('server_members').delete().eq('id', Number(memberId));
}

// ---------------------------------------------------------------------------------------------------------
// The member panel
// ---------------------------------------------------------------------------------------------------------
export async function fetchServerMemberCount(client: SupabaseClient, serverId: Id): Promise<number | null> {
  const { data, error } = await client.rpc('get_server_member_counts', { p_server_ids: [Number(serverId)] });
  if (error) console.warn('[useServerMembers] get_server_member_counts failed:', error.message);
  const row = !error && Array.isArray(data) ? (data[0] as { member_count?: unknown } | undefined) : undefined;
  if (row) return typeof row.member_count === 'number' ? row.member_count : 0;
  const { count } = await client.from('server_members').select('*', { count: 'exact', head: true }).eq('server_id', Number(serverId));
  return typeof count === 'number' ? count : null;
}

export async function fetchServerMembers(client: SupabaseClient, serverId: Id): Promise<MemberListEntry[]> {
  let entries: MemberListEntry[];
  const { data, error } = await client.rpc('get_server_member_list', { p_server_id: Number(serverId) });
  if (error) {
    console.warn('[useServerMembers] get_server_member_list failed:', error.message);
    const fallback = await client
      .from('server_members')
      .select('role, user_id, users(auth_id, username, display_name, avatar_url, presence, tier, status_message, last_seen)')
      .eq('server_id', Number(serverId))
      .order('created_at', { ascending: true });
    entries = ((fallback.data as Array<{ role: string; users: MemberListEntry | null }> | null) ?? [])
      .filter((row) => row.users)
      .map((row) => ({ ...(row.users as MemberListEntry), role: row.role, owned_guild_plan: null }));
  } else {
    entries = (data as MemberListEntry[] | null) ?? [];
  }
  const members = sortMembersByPrivilege(entries.filter((m) => !!m.auth_id));
  if (!members.length) return members;
  const ids = members.map((m) => m.auth_id);
  const plans = await client.rpc('get_users_owned_guild_plans', { p_user_ids: ids });
  if (!plans.error) return attachOwnedGuildPlans(members, (plans.data as Array<{ user_id: string; guild_plan: string | null }> | null) ?? []);
  console.warn('[useServerMembers] get_users_owned_guild_plans failed:', plans.error.message);
  const owners = await client.from('server_members').select('user_id, role, servers(server_type)').in('user_id', ids).eq('role', 'owner');
  if (owners.error) {
    console.warn('[useServerMembers] co-owner lookup failed:', owners.error.message);
    return members;
  }
  return attachOwnedGuildPlans(members, ownedPlansFromMemberships((owners.data as never[]) ?? []));
}

// ---------------------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------------------
export interface SettingsContext {
  display_name: string | null;
  name: string | null;
  description: string | null;
  category: string | null;
  visibility: string | null;
  forward_encryption: boolean;
  require_approval: boolean;
  rules: string | null;
  welcome_message: string | null;
  show_posts_in_global_feed: boolean;
  monetization_enabled: boolean;
  theme_enabled: boolean;
  theme_id: string | null;
  appearance_preferences: Record<string, unknown> | null;
  banner_url: string | null;
  icon_url: string | null;
  invite_code: string | null;
  server_type: string;
  billing_status: string | null;
  my_role: string | null;
}

export async function fetchSettingsContext(client: SupabaseClient, serverId: Id): Promise<{ context: SettingsContext | null; error: string | null }> {
  const { data, error } = await client.rpc('get_server_settings_context', { p_server_id: Number(serverId) });
  if (error) return { context: null, error: toBackendError(error).message };
  const row = firstRow<SettingsContext>(data);
  if (!row) return { context: null, error: 'Server not found.' };
  let serverType = String(row.server_type ?? '').trim().toLowerCase();
  let billing = row.billing_status ?? null;
  if (!serverType) {
    const typed = await client.from('servers').select('server_type, billing_status').eq('id', Number(serverId)).limit(1).maybeSingle();
    const found = typed.data as { server_type?: string | null; billing_status?: string | null } | null;
    serverType = String(found?.server_type ?? '').trim().toLowerCase() || 'stone';
    billing = found?.billing_status ?? billing;
  }
  return {
    context: {
      ...row,
      category: row.category || 'other',
      visibility: row.visibility || 'public',
      show_posts_in_global_feed: row.show_posts_in_global_feed !== false,
      server_type: serverType,
      billing_status: billing,
    },
    error: null,
  };
}

export async function saveServerProfile(
  client: SupabaseClient,
  serverId: Id,
  fields: { display_name: string; description: string | null; category: string; rules: string | null; welcome_message: string | null },
): Promise<Result> {
  const { error } = await client.from('servers').update(fields).eq('id', Number(serverId));
  return error ? failed(error) : ok;
}

export interface PrivacyValues {
  visibility: string;
  forward_encryption: boolean;
  require_approval: boolean;
  show_posts_in_global_feed: boolean;
}

export async function saveServerPrivacy(client: SupabaseClient, serverId: Id, values: PrivacyValues): Promise<{ error: string | null; stored: PrivacyValues | null }> {
  const { data, error } = await client.rpc('update_server_privacy_settings', {
    p_server_id: Number(serverId),
    p_visibility: values.visibility,
    p_forward_encryption: values.forward_encryption,
    p_require_approval: values.require_approval,
    p_show_posts_in_global_feed: values.show_posts_in_global_feed,
  });
  if (error) return { error: toBackendError(error).message, stored: null };
  return { error: null, stored: firstRow<PrivacyValues>(data) ?? values };
}

export const SERVER_IMAGE_MAX_BYTES = 4_194_304;
export const SERVER_BACKGROUND_MAX_BYTES = 8_388_608;

/** The refusal of a picked image over its limit, or null. */
export function checkServerImageSize(kind: 'banner' | 'icon' | 'background', size: number): { title: string; message: string } | null {
  if (kind === 'background') return size > SERVER_BACKGROUND_MAX_BYTES ? { title: 'Too Large', message: 'Background images must be under 8MB.' } : null;
  if (size <= SERVER_IMAGE_MAX_BYTES) return null;
  return { title: 'Too Large', message: kind === 'banner' ? 'Banner must be under 4MB.' : 'Server avatar must be under 4MB.' };
}

/** The stored file's extension and content type from the image's media type. */
export function imageFileKind(mediaType: string): { ext: string; contentType: string } {
  if (mediaType.includes('png')) return { ext: 'png', contentType: 'image/png' };
  if (mediaType.includes('webp')) return { ext: 'webp', contentType: 'image/webp' };
  return { ext: 'jpg', contentType: 'image/jpeg' };
}

export function serverImagePath(serverId: Id, kind: 'banner' | 'icon' | 'background-desktop' | 'background-mobile', mediaType: string, now = Date.now()): string {
  return `${serverId}/${kind}-${now}.${imageFileKind(mediaType).ext}`;
}

/** Uploads to "server-icons" (overwriting) and answers the public address. */
export async function uploadServerImage(client: SupabaseClient, path: string, image: Blob): Promise<{ url: string | null; error: string | null }> {
  const bucket = client.storage.from('server-icons');
  const { error } = await bucket.upload(path, image, { upsert: true, contentType: imageFileKind(image.type).contentType });
  if (error) return { url: null, error: error.message || 'Upload failed.' };
  return { url: bucket.getPublicUrl(path).data.publicUrl, error: null };
}

export async function setServerImage(client: SupabaseClient, serverId: Id, column: 'banner_url' | 'icon_url', url: string | null): Promise<Result> {
  const { error } = await client.from('servers').update({ [column]: url }).eq('id', Number(serverId));
  return error ? failed(error) : ok;
}

export async function publishServerLook(
  client: SupabaseClient,
  serverId: Id,
  look: { theme_enabled: boolean; theme_id: string; appearance_preferences: Record<string, unknown> },
): Promise<Result> {
  const { error } = await client.from('servers').update(look).eq('id', Number(serverId));
  return error ? failed(error) : ok;
}

/** Removes the server's stored images first (their bytes go with the objects), then the row. Not checked. */
export async function deleteServer(client: SupabaseClient, serverId: Id): Promise<void> {
  const bucket = client.storage.from('server-icons');
  const folder = String(Number(serverId));
  try {
    for (let round = 0; round < 20; round++) {
      const { data } = await bucket.list(folder, { limit: 100 });
      const names = (data ?? []).map((o) => `${folder}/${o.name}`);
      if (!names.length) break;
      const removed = await bucket.remove(names);
      if (removed.error || !removed.data?.length) break;
    }
  } catch (error) {
    console.warn('[ServerSettings] image removal failed:', toBackendError(error).message);
  }
  await client.from('servers').delete().eq('id', Number(serverId));
}
