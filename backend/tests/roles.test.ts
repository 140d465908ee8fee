// Roles, permissions, members and server administration against the local Backend with the real client library.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { SupabaseClient } from '@supabase/supabase-js';
import { readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startBackend, type Backend } from './harness';
import { deleteServer, fetchServerMemberCount, fetchServerMembers } from '../../client/servers/serverAdmin';

let backend: Backend;
let service: SupabaseClient;
const users: Record<string, { client: SupabaseClient; id: string }> = {};
const NAMES = ['owner', 'owner2', 'admin', 'mod', 'member', 'helper', 'outsider'] as const;

let serverId = 0;
const memberIds: Record<string, number> = {};
const roleIds: Record<string, number> = {};

async function must<T>(p: PromiseLike<{ data: T; error: any }>): Promise<T> {
  const { data, error } = await p;
  if (error) throw new Error(`${error.code}: ${error.message}`);
  return data;
}

async function reloadIds() {
  const members = await must(service.from('server_members').select('id, user_id').eq('server_id', serverId));
  for (const n of NAMES) {
    const row = (members as any[]).find((m) => m.user_id === users[n].id);
    if (row) memberIds[n] = row.id;
  }
  const roles = await must(service.from('server_roles').select('id, name').eq('server_id', serverId));
  for (const r of roles as any[]) roleIds[r.name.toLowerCase()] = r.id;
}

const assign = (who: string, target: string, role: string) =>
  users[who].client.rpc('assign_server_member_role', { p_member_id: memberIds[target], p_role_id: roleIds[role] });

beforeAll(async () => {
  backend = await startBackend({ extraMigrations: [join(dirname(fileURLToPath(import.meta.url)), 'fixtures/9300_owner_lock_fixture.sql')] });
  service = backend.client({ serviceRole: true });
  for (const n of NAMES) {
    users[n] = await backend.signedInUser(`${n}@example.com`, 'Pass-word-123!', { username: n, display_name: `The ${n}` });
  }
  const server = await must(
    users.owner.client.from('servers').insert({ display_name: 'Guild', handle: 'guild', invite_code: 'GuildAA2' }).select().single(),
  );
  serverId = (server as any).id;
  for (const n of ['owner2', 'admin', 'mod', 'member', 'helper']) {
    await must(users[n].client.from('server_members').insert({ server_id: serverId, user_id: users[n].id, role: 'member' }));
  }
  await must(service.from('server_members').update({ role: 'owner' }).eq('server_id', serverId).eq('user_id', users.owner2.id));
  await must(service.from('server_members').update({ role: 'admin' }).eq('server_id', serverId).eq('user_id', users.admin.id));
  await must(service.from('server_members').update({ role: 'moderator' }).eq('server_id', serverId).eq('user_id', users.mod.id));
  await must(
    users.owner.client.from('server_roles').insert({
      server_id: serverId, name: 'Helpers', color: '#00CC66', permissions: { manage_messages: true, kick_members: false },
      upload_limit_bytes: 10 ** 12, position: 10,
    }),
  );
  await reloadIds();
});

afterAll(async () => {
  for (const u of Object.values(users)) u.client.realtime.disconnect();
  await backend?.stop();
});

describe('server roles', () => {
  it('gives every server its base roles and keeps role values within bounds', async () => {
    const roles = (await must(users.member.client.from('server_roles').select('*').eq('server_id', serverId).order('position', { ascending: false }))) as any[];
    expect(roles.map((r) => r.name)).toEqual(['Owner', 'Admin', 'Mod', 'Helpers', 'Member']);
    const helpers = roles.find((r) => r.name === 'Helpers');
    // Capped at the stone type's 25 MiB.
    expect(helpers.upload_limit_bytes).toBe(26214400);
    const bad = await users.owner.client.from('server_roles').update({ color: 'red;background:url(x)' }).eq('id', helpers.id).select('color').single();
    expect(bad.data?.color).toBe('#999999');
    const nested = await users.owner.client.from('server_roles').update({ permissions: { manage_server: { deep: true } } }).eq('id', helpers.id);
    expect(nested.error?.message).toBe('Role permissions map names to true or false.');
    await must(users.owner.client.from('server_roles').update({ color: '#00CC66' }).eq('id', helpers.id));
  });

  it('refuses every escalation with a clear error', async () => {
    const cases: Array<[string, () => PromiseLike<{ error: any }>, string]> = [
      ['member assigns themself admin', () => assign('member', 'member', 'admin'), 'Only server owners and admins can assign roles.'],
      ['mod assigns admin', () => assign('mod', 'member', 'admin'), 'Only server owners and admins can assign roles.'],
      ['admin assigns owner', () => assign('admin', 'member', 'owner'), 'Only owners can assign the owner or admin role.'],
      ['admin assigns admin', () => assign('admin', 'member', 'admin'), 'Only owners can assign the owner or admin role.'],
      ['admin demotes an owner', () => assign('admin', 'owner2', 'member'), 'Only owners can change the roles of an owner.'],
      ['owner changes their own role', () => assign('owner', 'owner', 'member'), 'You cannot change your own roles.'],
      ['outsider assigns a role', () => assign('outsider', 'member', 'helpers'), 'Member not found.'],
      [
        'role of another server',
        () => users.owner.client.rpc('assign_server_member_role', { p_member_id: memberIds.member, p_role_id: 999999 }),
        'That role is not available.',
      ],
      [
        'member edits the server profile',
        () => users.member.client.from('servers').update({ display_name: 'Mine now' }).eq('id', serverId),
        'Only server owners and admins can change this server.',
      ],
      ['non-owner deletes the server', () => users.admin.client.from('servers').delete().eq('id', serverId), 'Only the server owner can delete this server.'],
      [
        "member edits a role's flags",
        () => users.member.client.from('server_roles').update({ permissions: { manage_server: true } }).eq('id', roleIds.helpers),
        'Only server owners and admins can manage roles.',
      ],
      [
        'mod creates a role',
        () => users.mod.client.from('server_roles').insert({ server_id: serverId, name: 'Mine', permissions: {} }),
        'Only server owners and admins can manage roles.',
      ],
      ['admin edits the protected owner role', () => users.admin.client.from('server_roles').delete().eq('id', roleIds.owner), 'This role is protected.'],
      [
        'admin renames a role to owner',
        () => users.admin.client.from('server_roles').update({ name: 'owner' }).eq('id', roleIds.helpers),
        'That role name is reserved.',
      ],
      [
        'foreign tier on a channel',
        async () => {
          const channel = (await must(users.owner.client.rpc('manage_server_channel', { p_server_id: serverId, p_name: 'lobby' }))) as any;
          return users.admin.client.from('channels').update({ tier_id: 31337 }).eq('id', channel.id);
        },
        'That membership tier does not belong to this server.',
      ],
      [
        'member changes privacy',
        () => users.member.client.rpc('update_server_privacy_settings', { p_server_id: serverId, p_visibility: 'private' }),
        'Only server owners and admins can change privacy settings.',
      ],
      ['member lists the settings members', () => users.member.client.rpc('get_server_settings_members', { p_server_id: serverId }), 'Only server staff can view members here.'],
    ];
    const refused: Record<string, string | undefined> = {};
    for (const [name, attempt] of cases) refused[name] = (await attempt()).error?.message;
    expect(refused).toEqual(Object.fromEntries(cases.map(([name, , message]) => [name, message])));

    // Nothing changed.
    const members = (await must(service.from('server_members').select('user_id, role').eq('server_id', serverId))) as any[];
    const roleOf = (n: string) => members.find((m) => m.user_id === users[n].id)?.role;
    expect([roleOf('owner'), roleOf('owner2'), roleOf('admin'), roleOf('member')]).toEqual(['owner', 'owner', 'admin', 'member']);
    expect((await must(service.from('servers').select('display_name').eq('id', serverId).single()) as any).display_name).toBe('Guild');
  });

  it('lets owners make admins, admins make mods, and keeps several owners', async () => {
    await must(assign('owner', 'helper', 'admin'));
    await must(assign('admin', 'member', 'mod'));
    await must(assign('owner2', 'owner', 'owner')); // owner stays owner
    const rows = (await must(users.admin.client.rpc('get_server_settings_members', { p_server_id: serverId }))) as any[];
    const byName = Object.fromEntries(rows.map((r) => [r.username, r]));
    expect(byName.helper.role).toBe('admin');
    expect(byName.member.role).toBe('mod');
    expect(rows.filter((r) => r.role === 'owner').map((r) => r.username).sort()).toEqual(['owner', 'owner2']);
    // E-mail addresses stay private: only the caller's own.
    expect(byName.admin.email).toBe('admin@example.com');
    expect(byName.owner.email).toBeNull();

    // An owner demotes another owner; the last owner still cannot leave.
    await must(assign('owner', 'owner2', 'member'));
    const left = await users.owner.client.rpc('leave_server', { p_server_id: serverId });
    expect(left.error?.message).toBe('Transfer ownership before leaving this server.');
    await must(assign('owner', 'owner2', 'owner'));

    // Two owners demoting each other at once (both requests held back, then let go together): one wins, one
    // owner stays. Likewise kicking each other.
    const together = async <T,>(attempts: Array<() => PromiseLike<T>>): Promise<T[]> => {
      const hold = service.rpc('test_hold_server_owners', { p_server_id: serverId, p_ms: 1500 });
      await new Promise((r) => setTimeout(r, 400));
      const results = await Promise.all(attempts.map((a) => a()));
      await must(hold);
      return results;
    };
    const owners = async () => (await must(service.from('server_members').select('user_id').eq('server_id', serverId).eq('role', 'owner'))) as any[];
    const demotions = await together([() => assign('owner', 'owner2', 'member'), () => assign('owner2', 'owner', 'member')]);
    expect(demotions.filter((r) => r.error).map((r) => r.error.message)).toEqual(['Only server owners and admins can assign roles.']);
    expect(await owners()).toHaveLength(1);
    const winner = (await owners())[0].user_id === users.owner.id ? 'owner' : 'owner2';
    await must(assign(winner, winner === 'owner' ? 'owner2' : 'owner', 'owner'));
    const kicks = await together([
      () => users.owner.client.from('server_members').delete().eq('id', memberIds.owner2).select('id'),
      () => users.owner2.client.from('server_members').delete().eq('id', memberIds.owner).select('id'),
    ]);
    expect(await owners()).toHaveLength(1);
    // The second kick is refused by the guard, or (when the first was done before it started) finds no row it
    // may remove.
    expect(kicks.filter((k) => k.data?.length)).toHaveLength(1);
    for (const k of kicks) if (k.error) expect(k.error.message).toBe('A server needs at least one owner.');
    const gone = (await owners())[0].user_id === users.owner.id ? 'owner2' : 'owner';
    await must(service.from('server_members').insert({ server_id: serverId, user_id: users[gone].id, role: 'owner' }));
    await reloadIds();
    await must(assign('owner', 'helper', 'member'));
    await must(assign('owner', 'member', 'member'));
  });

  it('adds custom roles to a member and applies their flags', async () => {
    expect(await must(users.member.client.rpc('user_can_manage_messages', { p_server_id: serverId }))).toBe(false);
    expect(await must(users.member.client.rpc('user_can_manage_guild_tiers', { p_server_id: serverId }))).toBe(false);
    expect(await must(users.admin.client.rpc('user_can_manage_guild_tiers', { p_server_id: serverId }))).toBe(true);

    await must(assign('admin', 'member', 'helpers'));
    await must(assign('admin', 'member', 'helpers')); // again: no change
    expect(await must(users.member.client.rpc('user_can_manage_messages', { p_server_id: serverId }))).toBe(true);
    const rows = (await must(users.owner.client.rpc('get_server_settings_members', { p_server_id: serverId }))) as any[];
    expect(rows.find((r) => r.username === 'member').roles).toEqual(['member', 'Helpers']);
    // Still a plain member by base role: cannot kick.
    const kick = await users.member.client.from('server_members').delete().eq('id', memberIds.outsider ?? -1).select();
    expect(kick.data).toEqual([]);

    // Deleting the role takes its flags away.
    await must(users.admin.client.from('server_roles').delete().eq('id', roleIds.helpers));
    expect(await must(users.member.client.rpc('user_can_manage_messages', { p_server_id: serverId }))).toBe(false);

    // A deleted base-role row can be made again, once.
    await must(users.admin.client.from('server_roles').delete().eq('id', roleIds.mod));
    await must(users.admin.client.from('server_roles').insert({ server_id: serverId, name: 'Mod', permissions: {} }));
    const again = await users.admin.client.from('server_roles').insert({ server_id: serverId, name: 'moderator', permissions: {} });
    expect(again.error?.message).toBe('That role name is reserved.');
  });

  it('lists members and counts for members and previewers of public servers', async () => {
    const list = (await must(users.outsider.client.rpc('get_server_member_list', { p_server_id: serverId }))) as any[];
    expect(list.map((m) => m.username).sort()).toEqual(['admin', 'helper', 'member', 'mod', 'owner', 'owner2']);
    expect(list.find((m) => m.username === 'owner').owned_guild_plan).toBe('stone');
    expect(list.find((m) => m.username === 'member').owned_guild_plan).toBeNull();
    expect(Object.keys(list[0]).sort()).toEqual(
      ['auth_id', 'avatar_url', 'display_name', 'last_seen', 'owned_guild_plan', 'presence', 'role', 'status_message', 'tier', 'username'],
    );
    // An invisible member shows no presence or last-seen time to others, but does to themself.
    await must(users.mod.client.from('users').update({ presence: 'invisible', last_seen: new Date().toISOString() }).eq('auth_id', users.mod.id));
    const seenBy = async (who: string) =>
      ((await must(users[who].client.rpc('get_server_member_list', { p_server_id: serverId }))) as any[]).find((m) => m.username === 'mod');
    expect(await seenBy('outsider')).toMatchObject({ presence: null, last_seen: null });
    expect((await seenBy('mod')).presence).toBe('invisible');
    const counts = await must(users.outsider.client.rpc('get_server_member_counts', { p_server_ids: [serverId] }));
    expect(counts).toEqual([{ server_id: serverId, member_count: 6 }]);
    expect(await fetchServerMemberCount(users.outsider.client, serverId)).toBe(6);
    const panel = await fetchServerMembers(users.outsider.client, serverId);
    expect(panel.map((m) => [m.username, m.owned_guild_plan])).toEqual([
      ['owner', 'stone'], ['owner2', 'stone'], ['admin', null], ['mod', null], ['helper', null], ['member', null],
    ]);
    const plans = await users.outsider.client.rpc('get_users_owned_guild_plans', { p_user_ids: Array.from({ length: 1001 }, () => users.owner.id) });
    expect(plans.error?.message).toBe('Too many users.');

    // A private server's list stays with its members.
    await must(users.owner.client.rpc('update_server_privacy_settings', { p_server_id: serverId, p_visibility: 'private', p_require_approval: true, p_forward_encryption: true, p_show_posts_in_global_feed: false }));
    expect(await must(users.outsider.client.rpc('get_server_member_list', { p_server_id: serverId }))).toEqual([]);
    const ctx = (await must(users.mod.client.rpc('get_server_settings_context', { p_server_id: serverId }))) as any[];
    // Approval is only ever on for public servers.
    expect(ctx[0]).toMatchObject({ visibility: 'private', require_approval: false, forward_encryption: true, show_posts_in_global_feed: false, my_role: 'moderator' });
    expect(await must(users.outsider.client.rpc('get_server_settings_context', { p_server_id: serverId }))).toEqual([]);
    await must(users.admin.client.rpc('update_server_privacy_settings', { p_server_id: serverId, p_visibility: 'public', p_forward_encryption: false, p_require_approval: false, p_show_posts_in_global_feed: true }));
  });

  it('lets admins edit the profile and kick plain members, and only owners delete, taking the images along', async () => {
    await must(users.admin.client.from('servers').update({ display_name: 'Renamed', description: 'New' }).eq('id', serverId));
    const kicked = await must(users.admin.client.from('server_members').delete().eq('id', memberIds.member).select('id'));
    expect(kicked).toHaveLength(1);
    const notKicked = await must(users.admin.client.from('server_members').delete().eq('id', memberIds.owner2).select('id'));
    expect(notKicked).toHaveLength(0);

    const png = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]);
    await must(users.admin.client.storage.from('server-icons').upload(`${serverId}/icon-1.png`, png, { contentType: 'image/png' }));
    await must(users.owner.client.storage.from('server-icons').upload(`${serverId}/background-desktop-1.png`, png, { contentType: 'image/png' }));
    const mine = (await must(users.owner.client.from('servers').insert({ display_name: 'Other', handle: 'other', invite_code: 'OtherAA2' }).select().single())) as any;
    await must(users.owner.client.storage.from('server-icons').upload(`${mine.id}/icon-1.png`, png, { contentType: 'image/png' }));

    const files = () => readdirSync(join(backend.dataDir, 'data/storage/server-icons')).length;
    expect(files()).toBe(3);
    await deleteServer(users.owner.client, serverId);
    expect(await must(service.from('servers').select('id').eq('id', serverId))).toEqual([]);
    // The stored bytes went too, not only the object rows.
    expect(files()).toBe(1);
    const left = (await must(service.storage.from('server-icons').list(String(serverId)))) as any[];
    expect(left).toEqual([]);
    const other = (await must(service.storage.from('server-icons').list(String(mine.id)))) as any[];
    expect(other.map((o) => o.name)).toEqual(['icon-1.png']);
  });
});
