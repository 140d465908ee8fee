import { describe, expect, it } from 'vitest';
import {
  assignableRoles,
  canActOnMember,
  checkRoleAssignment,
  filterMembers,
  getServerRoleBadge,
  getServerRoleLabel,
  groupMembersByRole,
  normalizeMemberRole,
  normalizeServerMemberRole,
  prepareRoleSave,
  resolveSettingsSection,
  roleSummary,
  serverCapabilities,
  sortMembersByPrivilege,
  sortServerRoles,
  visibleSettingsGroups,
  deleteConfirmationMatches,
  attachOwnedGuildPlans,
  ownedPlansFromMemberships,
  safeRoleColor,
  type ServerRoleRecord,
} from './roles';
import { checkServerImageSize, serverImagePath } from './serverAdmin';
import { serverThemeAvailable, serverThemeTier } from './settings/serverLook';

describe('base roles', () => {
  it('normalises, labels and badges roles', () => {
    expect(['  Owner ', '', 'MODERATOR', 'helper', ' Vip '].map(normalizeServerMemberRole)).toEqual(['owner', 'member', 'mod', 'helper', 'vip']);
    expect(normalizeMemberRole('Moderator')).toBe('moderator');
    expect(['moderator', 'admin', 'helper', '  Vip ', ''].map(getServerRoleLabel)).toEqual(['Mod', 'Admin', 'helper', 'Vip', 'Member']);
    expect(['owner', 'admin', 'moderator', 'member', 'helper'].map(getServerRoleBadge)).toEqual(['crown', 'shield', 'wrench', null, null]);
  });

  it('sorts and groups members: moderators with mods, custom roles counted but unlisted', () => {
    const members = [
      { auth_id: '1', username: 'zed', role: 'member' },
      { auth_id: '2', username: 'amy', role: 'moderator' },
      { auth_id: '3', username: 'bob', display_name: 'Bob', role: 'owner' },
      { auth_id: '4', username: 'cat', role: 'helper' },
      { auth_id: '5', username: 'dan', role: 'vip' },
      { auth_id: '6', username: 'ann', role: 'Member' },
    ];
    expect(sortMembersByPrivilege(members).map((m) => m.username)).toEqual(['bob', 'amy', 'cat', 'ann', 'dan', 'zed']);
    const groups = groupMembersByRole(sortMembersByPrivilege(members));
    expect(groups.map((g) => [g.label, g.members.map((m) => m.username)])).toEqual([
      ['Owner', ['bob']],
      ['Mod', ['amy']],
      ['Member', ['ann', 'zed']],
    ]);
    expect(filterMembers(members, ' BO').map((m) => m.username)).toEqual(['bob']);
    expect(attachOwnedGuildPlans([{ auth_id: '1' }, { auth_id: '2', owned_guild_plan: 'ruby' }], [{ user_id: '1', guild_plan: 'diamond' }]).map((m) => m.owned_guild_plan)).toEqual(['diamond', 'ruby']);
    expect(ownedPlansFromMemberships([{ user_id: 'a', servers: { server_type: 'business' } }, { user_id: 'a', servers: { server_type: 'emerald' } }])).toEqual([{ user_id: 'a', guild_plan: 'ruby' }]);
  });
});

describe('capabilities', () => {
  it.each([
    ['owner', { openSettings: true, manageServer: true, viewMembers: true, manageMembers: true, assignOwner: true, deleteServer: true, createChannels: true, reportServer: false }],
    ['admin', { openSettings: true, manageServer: true, viewMembers: true, manageMembers: true, assignOwner: false, deleteServer: false, createChannels: true, reportServer: true }],
    ['moderator', { openSettings: true, manageServer: false, viewMembers: true, manageMembers: false, assignOwner: false, deleteServer: false, createChannels: false, reportServer: true }],
    ['member', { openSettings: false, manageServer: false, viewMembers: false, manageMembers: false, assignOwner: false, deleteServer: false, createChannels: false, reportServer: true }],
    ['helper', { openSettings: false, manageServer: false, viewMembers: false, manageMembers: false, assignOwner: false, deleteServer: false, createChannels: false, reportServer: true }],
  ])('%s', (role, caps) => {
    expect(serverCapabilities(role)).toEqual(caps);
  });

  it('offers Role and Kick by the member table', () => {
    const rows = [
      { user_id: 'me', role: 'owner' },
      { user_id: 'o2', role: 'owner' },
      { user_id: 'a2', role: 'admin' },
      { user_id: 'm1', role: 'member' },
    ];
    const offered = (role: string) => rows.filter((r) => canActOnMember(role, 'me', r)).map((r) => r.user_id);
    expect(offered('owner')).toEqual(['o2', 'a2', 'm1']);
    expect(offered('admin')).toEqual(['a2', 'm1']);
    expect(offered('mod')).toEqual([]);
  });

  it('lands each role on its settings section', () => {
    const cases: Array<[string | null, string, string]> = [
      ['danger', 'admin', 'overview'],
      ['danger', 'owner', 'danger'],
      ['roles', 'moderator', 'members'],
      [null, 'mod', 'members'],
      ['members', 'member', 'overview'],
      ['bogus', 'owner', 'overview'],
      ['channels', 'admin', 'channels'],
    ];
    expect(cases.map(([tab, role]) => resolveSettingsSection(tab, role))).toEqual(cases.map(([, , want]) => want));
    expect(visibleSettingsGroups('mod').map((g) => [g.label, g.items.map((i) => i.label)])).toEqual([['PEOPLE', ['Members']]]);
    expect(visibleSettingsGroups('admin').map((g) => g.label)).toEqual(['SERVER', 'MONETIZATION', 'PEOPLE']);
    expect(visibleSettingsGroups('owner').at(-1)?.items.map((i) => i.label)).toEqual(['Delete Server']);
    expect(visibleSettingsGroups('member')).toEqual([]);
  });

  it('enables deletion only for the exact name', () => {
    expect([deleteConfirmationMatches('My Guild', 'My Guild'), deleteConfirmationMatches('My Guild', 'My Guild '), deleteConfirmationMatches('My Guild', 'my guild')]).toEqual([true, false, false]);
  });
});

describe('server images', () => {
  it('takes images up to their limit and names their files by media type', () => {
    expect([checkServerImageSize('banner', 4_194_304), checkServerImageSize('icon', 4_194_304)]).toEqual([null, null]);
    expect(checkServerImageSize('banner', 4_194_305)).toEqual({ title: 'Too Large', message: 'Banner must be under 4MB.' });
    expect(checkServerImageSize('icon', 4_194_305)).toEqual({ title: 'Too Large', message: 'Server avatar must be under 4MB.' });
    expect([checkServerImageSize('background', 8_388_608), checkServerImageSize('background', 8_388_609)?.message]).toEqual([null, 'Background images must be under 8MB.']);
    expect(['image/png', 'image/webp', 'image/gif', ''].map((t) => serverImagePath(7, 'icon', t, 1000))).toEqual([
      '7/icon-1000.png', '7/icon-1000.webp', '7/icon-1000.jpg', '7/icon-1000.jpg',
    ]);
  });
});

describe('server looks', () => {
  it('judges themes against the server type', () => {
    expect(['stone', 'emerald', 'ruby', 'business', 'diamond', 'business_pro'].map(serverThemeTier)).toEqual([null, null, 'gold', 'gold', 'platinum', 'platinum']);
    const available = (type: string) => ['dark', 'synthwave', 'clear'].filter((t) => serverThemeAvailable(t, type));
    expect([available('emerald'), available('ruby'), available('diamond')]).toEqual([['dark'], ['dark', 'synthwave'], ['dark', 'synthwave', 'clear']]);
  });
});

describe('server roles', () => {
  const roles: ServerRoleRecord[] = [
    { id: 1, name: 'Server', permissions: { manage_server: true }, position: 10 },
    { id: 2, name: 'Keepers', permissions: { manage_roles: true, kick_members: true }, position: 10 },
    { id: 3, name: 'B', permissions: {}, upload_limit_bytes: 1, position: 10 },
    { id: 4, name: 'A', permissions: {}, upload_limit_bytes: 1, position: 10 },
    { id: 5, name: 'Low', permissions: {}, upload_limit_bytes: 1, position: 20 },
    { id: 6, name: 'Tiered', permissions: {}, upload_limit_bytes: 1, position: 5 },
    { id: 7, name: 'Owner', permissions: {}, position: 100 },
  ];

  it('orders by power, then reach (tiers included), then position, then label', () => {
    const tiers = [{ id: 9, name: 'Gold tier', role_id: 6, price_tokens: 500 }];
    expect(sortServerRoles(roles, 'stone', tiers).map((r) => r.id)).toEqual([7, 2, 1, 6, 5, 4, 3]);
    expect(assignableRoles(roles, 'admin', 'stone').map((r) => r.id)).not.toContain(7);
    expect(assignableRoles(roles, 'owner', 'stone').map((r) => r.id)).toContain(7);
  });

  it('reads a stored colour only as a hex colour', () => {
    expect(['#00CC66', '#00cc66', 'red', 'url(https://x.example/t.png)', '#00CC66;x:y', null].map(safeRoleColor)).toEqual([
      '#00CC66', '#00cc66', '#999999', '#999999', '#999999', '#999999',
    ]);
  });

  it('summarises a role and checks saves and assignments', () => {
    expect(roleSummary(roles[1], 'stone')).toBe('manage roles, kick members - Uploads up to 25 MB');
    expect(roleSummary({ id: 1, name: 'x', permissions: {}, upload_limit_bytes: 104857600 }, 'ruby')).toBe('No permissions - Uploads up to 100 MB');
    const draft = { name: '  Vip ', color: '#A855F7', permissions: { manage_messages: true }, uploadLimit: 1024 ** 3 };
    expect(prepareRoleSave(null, draft, 'emerald')).toMatchObject({ name: 'Vip', upload_limit_bytes: 104857600, permissions: { manage_messages: true, manage_server: false } });
    expect(prepareRoleSave(null, { ...draft, name: '  ' }, 'stone')).toEqual({ title: 'Error', message: 'Role name required.' });
    expect(prepareRoleSave({ id: 1, name: 'member' }, draft, 'stone')).toEqual({ title: 'Protected role', message: "Member can't be edited here." });
    expect(checkRoleAssignment({ id: 1, name: ' ' }, 'owner')).toEqual({ title: 'Role not allowed', message: 'That role is not available.' });
    expect(checkRoleAssignment({ id: 1, name: 'Owner' }, 'admin')).toEqual({ title: 'Role not allowed', message: 'Only owners can assign the owner role.' });
    expect(checkRoleAssignment({ id: 1, name: 'Owner' }, 'owner')).toBeNull();
  });
});
