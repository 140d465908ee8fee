// Base roles, server roles, the permission catalogue and the client's capability rules.

import { THEME } from '../theme/tokens';
import { formatUploadLimit, getServerTypeUploadLimitBytes, pickHighestOwnedGuildPlan } from './catalog';

export type BaseRole = 'owner' | 'admin' | 'mod' | 'member';

/** Trimmed and lower-cased; empty counts as "member"; "moderator" becomes "mod". */
export function normalizeServerMemberRole(role: unknown): string {
  const value = String(role ?? '').trim().toLowerCase();
  if (!value) return 'member';
  return value === 'moderator' ? 'mod' : value;
}
export const normalizeServerRole = normalizeServerMemberRole;
/** The same rule, keeping "moderator" as written. */
export function normalizeMemberRole(role: unknown): string {
  return String(role ?? '').trim().toLowerCase() || 'member';
}

export const isServerOwnerRole = (role: unknown): boolean => normalizeServerMemberRole(role) === 'owner';
export const userIsServerOwner = (member: { role?: unknown } | null | undefined): boolean => isServerOwnerRole(member?.role);
export const isPrivilegedServerRole = (role: unknown): boolean => ['owner', 'admin', 'mod'].includes(normalizeServerMemberRole(role));

export type RoleBadge = 'crown' | 'shield' | 'wrench' | null;
interface RoleMeta {
  label: string | null;
  color: string;
  badge: RoleBadge;
  settingsWeight: number;
  sortWeight: number;
}
const PLAIN_COLOR = '#DCDDDE';
const ROLE_META: Record<string, RoleMeta> = {
  owner: { label: 'Owner', color: '#F5C842', badge: 'crown', settingsWeight: 100000, sortWeight: 500 },
  admin: { label: 'Admin', color: THEME.accent, badge: 'shield', settingsWeight: 90000, sortWeight: 400 },
  mod: { label: 'Mod', color: '#6EA8FF', badge: 'wrench', settingsWeight: 10000, sortWeight: 300 },
  helper: { label: null, color: PLAIN_COLOR, badge: null, settingsWeight: 0, sortWeight: 250 },
  member: { label: 'Member', color: PLAIN_COLOR, badge: null, settingsWeight: 0, sortWeight: 100 },
};
const meta = (role: unknown): RoleMeta | undefined => ROLE_META[normalizeServerMemberRole(role)];

export function getServerRoleLabel(role: unknown): string {
  const known = meta(role)?.label;
  if (known) return known;
  return String(role ?? '').trim() || 'Member';
}
export const getServerRoleColor = (role: unknown): string => meta(role)?.color ?? PLAIN_COLOR;
/** Drawn only for privileged roles. */
export const getServerRoleBadge = (role: unknown): RoleBadge => meta(role)?.badge ?? null;
const settingsWeight = (role: unknown) => meta(role)?.settingsWeight ?? 0;
const sortWeight = (role: unknown) => meta(role)?.sortWeight ?? 100;

// ---------------------------------------------------------------------------------------------------------
// Member lists
// ---------------------------------------------------------------------------------------------------------
export const MEMBER_ROLE_SECTIONS: ReadonlyArray<{ key: BaseRole; label: string }> = [
  { key: 'owner', label: 'Owner' },
  { key: 'admin', label: 'Admin' },
  { key: 'mod', label: 'Mod' },
  { key: 'member', label: 'Member' },
];

export interface MemberListEntry {
  auth_id: string;
  username?: string | null;
  display_name?: string | null;
  avatar_url?: string | null;
  presence?: string | null;
  tier?: string | null;
  status_message?: string | null;
  last_seen?: string | null;
  role?: string | null;
  owned_guild_plan?: string | null;
}

export const memberName = (m: { display_name?: string | null; username?: string | null }): string =>
  m.display_name || m.username || 'Unknown';

export function sortMembersByPrivilege<T extends MemberListEntry>(members: readonly T[]): T[] {
  const key = (m: T) => (m.display_name || m.username || '').toLowerCase();
  return [...members].sort((a, b) => sortWeight(b.role) - sortWeight(a.role) || key(a).localeCompare(key(b)));
}

export function groupMembersByRole<T extends MemberListEntry>(members: readonly T[]) {
  return MEMBER_ROLE_SECTIONS.map((section) => ({
    ...section,
    members: members.filter((m) => normalizeServerMemberRole(m.role) === section.key),
  })).filter((section) => section.members.length > 0);
}

export function filterMembers<T extends MemberListEntry>(members: readonly T[], search: string): T[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return [...members];
  return members.filter((m) => `${m.display_name ?? ''}`.toLowerCase().includes(needle) || `${m.username ?? ''}`.toLowerCase().includes(needle));
}

/** Sets each entry's owned guild plan from the answer; entries without one keep their own value or null. */
export function attachOwnedGuildPlans<T extends MemberListEntry>(members: readonly T[], plans: ReadonlyArray<{ user_id: string; guild_plan?: string | null }>): T[] {
  const byUser = new Map(plans.map((p) => [String(p.user_id), p.guild_plan ?? null]));
  return members.map((m) => ({ ...m, owned_guild_plan: byUser.get(m.auth_id) ?? m.owned_guild_plan ?? null }));
}

/** The highest plan per user from their owner memberships (the fallback lookup). */
export function ownedPlansFromMemberships(rows: ReadonlyArray<{ user_id: string; servers?: { server_type?: string | null } | null }>) {
  const types = new Map<string, unknown[]>();
  for (const row of rows) types.set(row.user_id, [...(types.get(row.user_id) ?? []), row.servers?.server_type]);
  return [...types].map(([user_id, values]) => ({ user_id, guild_plan: pickHighestOwnedGuildPlan(values) }));
}

// ---------------------------------------------------------------------------------------------------------
// Server roles
// ---------------------------------------------------------------------------------------------------------
export const SERVER_ROLE_COLORS = ['#FF6B00', '#00CC66', '#3B82F6', '#A855F7', '#EF4444', '#F59E0B', '#EC4899', '#999999'] as const;
export const DEFAULT_ROLE_COLOR = '#999999';
/** A stored colour is used only as "#" and six hex digits; anything else another client wrote reads as the default. */
export const safeRoleColor = (color: unknown): string => (typeof color === 'string' && /^#[0-9A-Fa-f]{6}$/.test(color) ? color : DEFAULT_ROLE_COLOR);
export const ROLE_NAME_MAX = 30;

export const SERVER_PERMISSIONS = [
  { key: 'manage_channels', label: 'Manage Channels', weight: 400 },
  { key: 'manage_roles', label: 'Manage Roles', weight: 500 },
  { key: 'manage_guild_tiers', label: 'Manage server memberships', weight: 450 },
  { key: 'manage_server', label: 'Manage Server', weight: 600 },
  { key: 'kick_members', label: 'Kick Members', weight: 200 },
  { key: 'ban_members', label: 'Ban Members', weight: 300 },
  { key: 'manage_messages', label: 'Manage Messages', weight: 100 },
] as const;
export type PermissionKey = (typeof SERVER_PERMISSIONS)[number]['key'];

export interface ServerRoleRecord {
  id: number | string;
  server_id?: number | string;
  name: string;
  color?: string | null;
  permissions?: Record<string, boolean> | null;
  upload_limit_bytes?: number | null;
  position?: number | null;
}

export interface TierRef {
  id?: number | string;
  name?: string | null;
  role_id?: number | string | null;
  server_roles?: { id?: number | string | null } | null;
  price_tokens?: number | null;
  price?: number | null;
}

export const isProtectedRole = (name: unknown): boolean => ['owner', 'member'].includes(normalizeServerMemberRole(name));

function grantedKeys(role: ServerRoleRecord): string[] {
  const permissions = role.permissions && typeof role.permissions === 'object' ? role.permissions : {};
  return SERVER_PERMISSIONS.filter((p) => permissions[p.key] === true).map((p) => p.key);
}

export function rolePower(role: ServerRoleRecord): number {
  const weights = new Map<string, number>(SERVER_PERMISSIONS.map((p) => [p.key, p.weight]));
  return settingsWeight(role.name) + grantedKeys(role).reduce((sum, key) => sum + (weights.get(key) ?? 0), 0);
}

export function tierUsingRole(role: ServerRoleRecord, tiers: readonly TierRef[]): TierRef | undefined {
  return tiers.find((t) => String(t.role_id ?? t.server_roles?.id ?? '') === String(role.id));
}

function roleReach(role: ServerRoleRecord, serverType: unknown, tiers: readonly TierRef[]): number {
  const tier = tierUsingRole(role, tiers);
  const tierReach = tier ? 1_000_000 + Number(tier.price_tokens ?? tier.price ?? 0) : 0;
  return Number(role.upload_limit_bytes ?? getServerTypeUploadLimitBytes(serverType)) + tierReach;
}

/** A role used by a tier is shown under the tier's name. */
export function roleDisplayLabel(role: ServerRoleRecord, tiers: readonly TierRef[] = []): string {
  const tier = tierUsingRole(role, tiers);
  return tier?.name || getServerRoleLabel(role.name);
}

/** Largest first: power, then reach, then position, then labels ascending. */
export function sortServerRoles<T extends ServerRoleRecord>(roles: readonly T[], serverType: unknown, tiers: readonly TierRef[] = []): T[] {
  return [...roles].sort(
    (a, b) =>
      rolePower(b) - rolePower(a) ||
      roleReach(b, serverType, tiers) - roleReach(a, serverType, tiers) ||
      Number(b.position ?? 0) - Number(a.position ?? 0) ||
      roleDisplayLabel(a, tiers).localeCompare(roleDisplayLabel(b, tiers)),
  );
}

export function roleSummary(role: ServerRoleRecord, serverType: unknown): string {
  const keys = grantedKeys(role).map((k) => k.replace(/_/g, ' '));
  const limit = formatUploadLimit(Number(role.upload_limit_bytes ?? getServerTypeUploadLimitBytes(serverType)));
  return `${keys.length ? keys.join(', ') : 'No permissions'} - Uploads up to ${limit}`;
}

export type Refusal = { title: string; message: string };

/** Checks of the role editor's save; the stored limit is capped by the server type's. */
export function prepareRoleSave(
  editing: ServerRoleRecord | null,
  draft: { name: string; color: string; permissions: Record<string, boolean>; uploadLimit: number },
  serverType: unknown,
): Refusal | { name: string; color: string; permissions: Record<string, boolean>; upload_limit_bytes: number } {
  const name = draft.name.trim();
  if (!name) return { title: 'Error', message: 'Role name required.' };
  if (editing && isProtectedRole(editing.name)) return { title: 'Protected role', message: `${getServerRoleLabel(editing.name)} can't be edited here.` };
  return {
    name,
    color: draft.color,
    permissions: Object.fromEntries(SERVER_PERMISSIONS.map((p) => [p.key, draft.permissions[p.key] === true])),
    upload_limit_bytes: Math.min(draft.uploadLimit, getServerTypeUploadLimitBytes(serverType)),
  };
}

export function checkRoleAssignment(role: ServerRoleRecord, myRole: unknown): Refusal | null {
  if (!String(role.name ?? '').trim()) return { title: 'Role not allowed', message: 'That role is not available.' };
  if (isServerOwnerRole(role.name) && !isServerOwnerRole(myRole)) return { title: 'Role not allowed', message: 'Only owners can assign the owner role.' };
  return null;
}

/** The picker's roles: every role in order, without the owner role unless the user is an owner. */
export function assignableRoles<T extends ServerRoleRecord>(roles: readonly T[], myRole: unknown, serverType: unknown, tiers: readonly TierRef[] = []): T[] {
  return sortServerRoles(roles, serverType, tiers).filter((r) => !isServerOwnerRole(r.name) || isServerOwnerRole(myRole));
}

// ---------------------------------------------------------------------------------------------------------
// Capabilities
// ---------------------------------------------------------------------------------------------------------
export interface ServerCapabilities {
  openSettings: boolean;
  manageServer: boolean;
  viewMembers: boolean;
  manageMembers: boolean;
  assignOwner: boolean;
  deleteServer: boolean;
  createChannels: boolean;
  reportServer: boolean;
}

export function serverCapabilities(myRole: unknown): ServerCapabilities {
  const role = normalizeServerMemberRole(myRole);
  const owner = role === 'owner';
  const manager = owner || role === 'admin';
  return {
    openSettings: manager || role === 'mod',
    manageServer: manager,
    viewMembers: manager || role === 'mod',
    manageMembers: manager,
    assignOwner: owner,
    deleteServer: owner,
    createChannels: manager,
    reportServer: !owner,
  };
}

/** "Role" and "Kick" on a member row: owners and admins, never on oneself, on an owner only as an owner. */
export function canActOnMember(myRole: unknown, myUserId: string | null | undefined, member: { user_id?: string | null; role?: unknown }): boolean {
  if (!serverCapabilities(myRole).manageMembers) return false;
  if (!myUserId || member.user_id === myUserId) return false;
  return !isServerOwnerRole(member.role) || isServerOwnerRole(myRole);
}

export function canManageMessages(myRole: unknown, remoteAnswer: boolean): boolean {
  return isPrivilegedServerRole(myRole) || remoteAnswer;
}

// ---------------------------------------------------------------------------------------------------------
// Settings sections
// ---------------------------------------------------------------------------------------------------------
export type SettingsSectionKey = 'overview' | 'customization' | 'privacy' | 'channels' | 'tiers' | 'members' | 'roles' | 'danger';
type Audience = 'managers' | 'staff' | 'owner';
export const SERVER_SETTINGS_GROUPS: ReadonlyArray<{ label: string; items: ReadonlyArray<{ key: SettingsSectionKey; label: string; audience: Audience; danger?: boolean }> }> = [
  {
    label: 'SERVER',
    items: [
      { key: 'overview', label: 'Server Profile', audience: 'managers' },
      { key: 'customization', label: 'Customization', audience: 'managers' },
      { key: 'privacy', label: 'Privacy', audience: 'managers' },
      { key: 'channels', label: 'Channels', audience: 'managers' },
    ],
  },
  { label: 'MONETIZATION', items: [{ key: 'tiers', label: 'Overview', audience: 'managers' }] },
  {
    label: 'PEOPLE',
    items: [
      { key: 'members', label: 'Members', audience: 'staff' },
      { key: 'roles', label: 'Roles', audience: 'managers' },
    ],
  },
  { label: 'MODERATION', items: [{ key: 'danger', label: 'Delete Server', audience: 'owner', danger: true }] },
];

function allowed(audience: Audience, myRole: unknown): boolean {
  const caps = serverCapabilities(myRole);
  return audience === 'owner' ? caps.deleteServer : audience === 'managers' ? caps.manageServer : caps.viewMembers;
}

/** The navigation for the user's role; groups without visible items are left out. */
export function visibleSettingsGroups(myRole: unknown, hidden: readonly SettingsSectionKey[] = []) {
  return SERVER_SETTINGS_GROUPS.map((g) => ({ ...g, items: g.items.filter((i) => allowed(i.audience, myRole) && !hidden.includes(i.key)) })).filter(
    (g) => g.items.length > 0,
  );
}

export function isSettingsSectionEnabled(key: SettingsSectionKey, myRole: unknown): boolean {
  const item = SERVER_SETTINGS_GROUPS.flatMap((g) => g.items).find((i) => i.key === key);
  return !!item && allowed(item.audience, myRole);
}

/** Mods stay on Members; others without a staff role land on the (empty) overview; admins leave Delete Server. */
export function resolveSettingsSection(requested: string | null | undefined, myRole: unknown): SettingsSectionKey {
  const role = normalizeServerMemberRole(myRole);
  const wanted = (SERVER_SETTINGS_GROUPS.flatMap((g) => g.items).find((i) => i.key === requested)?.key ?? 'overview') as SettingsSectionKey;
  if (role === 'mod') return 'members';
  if (!['owner', 'admin'].includes(role)) return 'overview';
  if (wanted === 'danger' && role !== 'owner') return 'overview';
  return wanted;
}

/** "Delete Server Permanently" is enabled only for the exact name. */
export const deleteConfirmationMatches = (serverName: string, typed: string): boolean => typed === serverName;
