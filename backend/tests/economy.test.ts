// Token economy against the local Backend with the real client library: key tiers, guild plans and
// server memberships bought with tokens, and the rules that keep balances honest.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { SupabaseClient } from '@supabase/supabase-js';
import { startBackend, type Backend } from './harness';

type Row = Record<string, any>;
let backend: Backend;
let service: SupabaseClient;
const users: Record<string, { client: SupabaseClient; id: string }> = {};
const NAMES = ['owner', 'admin', 'member', 'other', 'racer'] as const;
let serverId = 0;

async function must<T>(p: PromiseLike<{ data: T; error: any }>): Promise<T> {
  const { data, error } = await p;
  if (error) throw new Error(`${error.code}: ${error.message}`);
  return data;
}
const setBalance = (who: string, n: number) => must(service.from('users').update({ token_balance: n }).eq('auth_id', users[who].id));
const me = async (who: string) =>
  (await must(users[who].client.from('users').select('token_balance, tier, tier_expires_at').eq('auth_id', users[who].id).single())) as Row;
const days = (iso: string) => (Date.parse(iso) - Date.now()) / 86_400_000;

beforeAll(async () => {
  // Scheduled sweeps every second, so lapsed purchases are taken back while the suite waits.
  backend = await startBackend({ extraArgs: ['--sweep-interval-seconds', '1'] });
  service = backend.client({ serviceRole: true });
  for (const n of NAMES) users[n] = await backend.signedInUser(`${n}@example.com`, 'Pass-word-123!', { username: n, display_name: n });
  const server = (await must(users.owner.client.from('servers').insert({ display_name: 'Shop', handle: 'shop' }).select().single())) as Row;
  serverId = server.id;
  for (const n of ['admin', 'member']) {
    await must(users[n].client.from('server_members').insert({ server_id: serverId, user_id: users[n].id, role: 'member' }));
  }
  await must(service.from('server_members').update({ role: 'admin' }).eq('server_id', serverId).eq('user_id', users.admin.id));
});
afterAll(async () => {
  await backend?.stop();
});

describe('spending tokens', () => {
  it('never overdraws when spends race: exactly the affordable ones succeed', async () => {
    await setBalance('racer', 500);
    const both = await Promise.all([0, 1].map(() => users.racer.client.rpc('spend_tokens_for_account_key', { p_tier: 'gold' })));
    const failed = both.filter((r) => r.error);
    expect(failed).toHaveLength(1);
    expect(failed[0].error!.message).toMatch(/not enough tokens/i);
    const after = await me('racer');
    expect([after.token_balance, after.tier]).toEqual([0, 'gold']);
    expect(days(after.tier_expires_at)).toBeCloseTo(30, 1);

    await setBalance('racer', 250);
    const five = await Promise.all([...Array(5)].map(() => users.racer.client.rpc('spend_tokens_for_account_key', { p_tier: 'silver' })));
    expect(five.filter((r) => !r.error)).toHaveLength(2);
    expect((await me('racer')).token_balance).toBe(50);
    const ledger = (await must(users.racer.client.from('token_ledger').select('delta, balance_after, reason').order('id'))) as Row[];
    expect(ledger.map((l) => l.delta)).toEqual([-500, -100, -100]);
    expect(ledger.every((l) => l.balance_after >= 0)).toBe(true);
  });

  it('extends a renewed key tier by 30 days and refuses unknown tiers', async () => {
    await setBalance('other', 200);
    await must(users.other.client.rpc('spend_tokens_for_account_key', { p_tier: 'silver' }));
    await must(users.other.client.rpc('spend_tokens_for_account_key', { p_tier: 'silver' }));
    expect(days((await me('other')).tier_expires_at)).toBeCloseTo(60, 1);
    for (const p_tier of ['bronze', 'diamond', '']) {
      expect((await users.other.client.rpc('spend_tokens_for_account_key', { p_tier })).error?.message).toBe('Unknown key tier.');
    }
    expect((await me('other')).token_balance).toBe(0);
  });

  it('takes a lapsed key tier back', async () => {
    await must(service.from('users').update({ tier: 'gold', tier_expires_at: new Date(Date.now() - 1000).toISOString() }).eq('auth_id', users.other.id));
    await must(users.other.client.rpc('get_my_servers'));
    expect(await me('other')).toMatchObject({ tier: 'bronze', tier_expires_at: null });
  });

  it('refuses every direct write to balances, tiers, plans and subscriptions', async () => {
    const c = users.owner.client;
    for (const patch of [{ token_balance: 99999 }, { tier: 'platinum' }, { tier_expires_at: '2999-01-01T00:00:00Z' }]) {
      expect((await c.from('users').update(patch).eq('auth_id', users.owner.id)).error).not.toBeNull();
    }
    for (const patch of [{ server_type: 'diamond' }, { billing_status: 'active' }, { plan_expires_at: '2999-01-01T00:00:00Z' }]) {
      expect((await c.from('servers').update(patch).eq('id', serverId)).error).not.toBeNull();
    }
    const sub = { server_id: serverId, user_id: users.member.id, tier_id: 1, status: 'active', expires_at: '2999-01-01T00:00:00Z' };
    expect((await users.member.client.from('server_tier_subscriptions').insert(sub)).error).not.toBeNull();
    expect((await users.member.client.from('server_earnings').insert({ server_id: serverId, gross_tokens: 1, platform_fee_tokens: 0, creator_net_tokens: 1 })).error).not.toBeNull();
    for (const [fn, args] of [['debit_tokens', { p_cost: -1000, p_reason: 'x' }], ['expire_token_purchases', {}], ['run_scheduled_sweeps', {}], ['complete_token_purchase', { p_purchase_id: 'x'.repeat(30) }]] as const) {
      expect((await c.rpc(fn, args)).error).not.toBeNull();
    }
    expect(await me('owner')).toMatchObject({ token_balance: 0, tier: 'bronze' });
    expect(((await must(c.from('servers').select('server_type, billing_status').eq('id', serverId).single())) as Row)).toEqual({ server_type: 'stone', billing_status: 'free' });
  });
});

describe('guild plans', () => {
  it('lets only the owner buy or switch the plan, debiting the plan cost', async () => {
    await setBalance('owner', 1200);
    await setBalance('admin', 5000);
    const refused = await users.admin.client.rpc('spend_tokens_for_guild_plan', { p_server_id: serverId, p_plan_key: 'emerald' });
    expect(refused.error?.message).toBe('Only the server owner can change its guild tier.');
    const poor = await users.owner.client.rpc('spend_tokens_for_guild_plan', { p_server_id: serverId, p_plan_key: 'ruby' });
    expect(poor.error?.message).toMatch(/not enough tokens/i);
    await must(users.owner.client.rpc('spend_tokens_for_guild_plan', { p_server_id: serverId, p_plan_key: 'business_lite' }));
    const s = (await must(users.owner.client.from('servers').select('server_type, billing_status, plan_expires_at').eq('id', serverId).single())) as Row;
    expect([s.server_type, s.billing_status]).toEqual(['emerald', 'active']);
    expect(days(s.plan_expires_at)).toBeCloseTo(30, 1);
    expect((await me('owner')).token_balance).toBe(200);
    expect((await me('admin')).token_balance).toBe(5000);
  });
});

describe('server memberships', () => {
  let tierId = 0;
  let roleId = 0;
  let gated = 0;
  const access = async (who: string) =>
    ((await must(users[who].client.rpc('get_accessible_server_channels', { p_server_id: serverId }))) as Row[]).find((c) => c.id === gated)?.can_access;
  const heldRoles = async () =>
    ((await must(service.from('server_member_roles').select('role_id, server_members!inner(user_id)').eq('server_members.user_id', users.member.id))) as Row[]).map((r) => r.role_id);

  it('counts a paid server type only once it is paid: an unpaid one caps like the free type', async () => {
    const unpaid = (await must(users.other.client.from('servers').insert({ display_name: 'Unpaid', handle: 'unpaid', server_type: 'diamond' }).select('id, billing_status').single())) as Row;
    expect(unpaid.billing_status).toBe('pending');
    const role = (await must(users.other.client.from('server_roles').insert({ server_id: unpaid.id, name: 'Big', color: '#FF6B00', permissions: {}, position: 5, upload_limit_bytes: 1073741824 }).select('upload_limit_bytes').single())) as Row;
    expect(role.upload_limit_bytes).toBe(26214400);
    expect(await must(users.other.client.rpc('get_users_owned_guild_plans', { p_user_ids: [users.other.id] }))).toEqual([]);
  });

  it('lets owners and admins define tiers, checks their role and caps their upload limit', async () => {
    const role = (await must(users.admin.client.from('server_roles').insert({ server_id: serverId, name: 'Supporters', color: '#FF6B00', permissions: {}, position: 5 }).select('id').single())) as Row;
    roleId = role.id;
    const tier = (await must(
      users.admin.client.from('subscription_tiers')
        .insert({ server_id: serverId, name: 'Gold Club', price: 499, price_tokens: 499, description: '', role_id: roleId, upload_limit_bytes: 1073741824, position: 0 })
        .select().single(),
    )) as Row;
    tierId = tier.id;
    expect(tier).toMatchObject({ price: 499, description: null, upload_limit_bytes: 104857600 }); // emerald cap
    const stranger = await users.member.client.from('subscription_tiers').insert({ server_id: serverId, name: 'Mine', price: 1, price_tokens: 1 });
    expect(stranger.error).not.toBeNull();
    const adminRole = (await must(service.from('server_roles').select('id').eq('server_id', serverId).eq('name', 'Admin').single())) as Row;
    const escalate = await users.owner.client.from('subscription_tiers').update({ role_id: adminRole.id }).eq('id', tierId);
    expect(escalate.error?.message).toBe("A tier's role must be a custom role of its server.");
    expect(await must(users.member.client.rpc('server_has_guild_membership_tiers', { p_server_id: serverId }))).toBe(true);
    expect(await must(users.other.client.rpc('server_has_guild_membership_tiers', { p_server_id: serverId }))).toBe(true); // public server previewer
    const ch = (await must(users.owner.client.rpc('manage_server_channel', { p_server_id: serverId, p_name: 'vip', p_type: 'text', p_position: 1, p_tier_id: tierId, p_channel_id: null }))) as Row;
    gated = (Array.isArray(ch) ? ch[0] : ch).id;
    expect(await access('member')).toBe(false);
  });

  it('opens the gated channel to holders of the tier role and to members with moderation powers only', async () => {
    const member = (await must(service.from('server_members').select('id').eq('server_id', serverId).eq('user_id', users.member.id).single())) as Row;
    const helpers = (await must(users.admin.client.from('server_roles').insert({ server_id: serverId, name: 'Helpers', color: '#00CC66', permissions: { manage_messages: true }, position: 10 }).select('id').single())) as Row;
    const greeters = (await must(users.admin.client.from('server_roles').insert({ server_id: serverId, name: 'Greeters', color: '#00CC66', permissions: { manage_messages: false }, position: 10 }).select('id').single())) as Row;
    for (const [role, opens] of [[roleId, true], [helpers.id, true], [greeters.id, false]] as const) {
      await must(service.from('server_member_roles').insert({ member_id: member.id, role_id: role, server_id: serverId }));
      expect([role, await access('member')]).toEqual([role, opens]);
      await must(service.from('server_member_roles').delete().eq('member_id', member.id).eq('role_id', role));
    }
    expect(await access('member')).toBe(false);
  });

  it('grants the role and the gated channel, pays the creator share, and blocks leaving while active', async () => {
    await setBalance('member', 600);
    expect((await users.other.client.rpc('spend_tokens_for_guild_membership', { p_tier_id: tierId })).error?.message).toBe('Join the server before buying a membership.');
    await must(users.member.client.rpc('spend_tokens_for_guild_membership', { p_tier_id: tierId }));
    expect((await me('member')).token_balance).toBe(101);
    expect(await access('member')).toBe(true);
    expect(await heldRoles()).toEqual([roleId]);
    const mine = ((await must(users.member.client.rpc('get_my_servers'))) as Row[]).find((s) => s.id === serverId)!;
    expect(mine.current_subscription_tier_id).toBe(tierId);
    expect(days(mine.current_subscription_expires_at)).toBeCloseTo(30, 1);
    expect(await must(users.owner.client.from('server_earnings').select('gross_tokens, platform_fee_tokens, creator_net_tokens'))).toEqual([
      { gross_tokens: 499, platform_fee_tokens: 50, creator_net_tokens: 449 },
    ]);
    const again = await users.member.client.rpc('spend_tokens_for_guild_membership', { p_tier_id: tierId });
    expect(again.error?.message).toMatch(/not enough tokens/i);
    const leave = await users.member.client.rpc('leave_server', { p_server_id: serverId });
    expect(leave.error?.message).toBe("You can't leave this server while you have an active subscription to it.");
  });

  it('expiry closes the channel at once and takes the role back; leaving is then allowed', async () => {
    await must(service.from('server_tier_subscriptions').update({ expires_at: new Date(Date.now() - 1000).toISOString() }).eq('tier_id', tierId));
    expect(await access('member')).toBe(false);
    const feedView = await must(users.member.client.from('server_tier_subscriptions').select('server_id').in('status', ['active', 'trialing']));
    expect(feedView).toEqual([]);
    await must(users.member.client.rpc('get_my_servers'));
    expect(await heldRoles()).toEqual([]);
    await must(users.member.client.rpc('leave_server', { p_server_id: serverId }));
  });

  it('never leaves a paid membership behind a member who left at the same moment', async () => {
    for (let round = 0; round < 3; round++) {
      await must(users.member.client.from('server_members').insert({ server_id: serverId, user_id: users.member.id, role: 'member' }));
      await setBalance('member', 499);
      await Promise.all([
        users.member.client.rpc('spend_tokens_for_guild_membership', { p_tier_id: tierId }),
        users.member.client.rpc('leave_server', { p_server_id: serverId }),
      ]);
      const still = await must(service.from('server_members').select('id').eq('server_id', serverId).eq('user_id', users.member.id));
      const live = await must(service.from('server_tier_subscriptions').select('id').eq('tier_id', tierId).eq('user_id', users.member.id).gt('expires_at', new Date().toISOString()));
      expect((live as Row[]).length).toBe((still as Row[]).length); // member with a membership, or gone without one
      await must(service.from('server_tier_subscriptions').delete().eq('tier_id', tierId));
      await must(service.from('server_members').delete().eq('server_id', serverId).eq('user_id', users.member.id));
    }
  });

  it('deleting a tier opens the channels it gated', async () => {
    await must(users.owner.client.from('subscription_tiers').delete().eq('id', tierId));
    const ch = (await must(service.from('channels').select('tier_id').eq('id', gated).single())) as Row;
    expect(ch.tier_id).toBeNull();
    expect(await must(users.owner.client.rpc('server_has_guild_membership_tiers', { p_server_id: serverId }))).toBe(false);
  });
});

describe('expiry on schedule', () => {
  it('takes back a lapsed key tier, guild plan and membership role with no request to run it', async () => {
    const own = (await must(users.racer.client.from('servers').insert({ display_name: 'Timed', handle: 'timed' }).select('id').single())) as Row;
    await setBalance('racer', 1500);
    await must(users.racer.client.rpc('spend_tokens_for_account_key', { p_tier: 'gold' }));
    await must(users.racer.client.rpc('spend_tokens_for_guild_plan', { p_server_id: own.id, p_plan_key: 'emerald' }));
    const role = (await must(users.racer.client.from('server_roles').insert({ server_id: own.id, name: 'Backers', color: '#FF6B00', permissions: { manage_messages: true }, position: 5 }).select('id').single())) as Row;
    const tier = (await must(users.racer.client.from('subscription_tiers').insert({ server_id: own.id, name: 'Backers', price: 10, price_tokens: 10, role_id: role.id, position: 0 }).select('id').single())) as Row;
    await must(users.other.client.from('server_members').insert({ server_id: own.id, user_id: users.other.id, role: 'member' }));
    await setBalance('other', 10);
    await must(users.other.client.rpc('spend_tokens_for_guild_membership', { p_tier_id: tier.id }));
    expect(await must(users.other.client.rpc('user_can_manage_messages', { p_server_id: own.id }))).toBe(true);

    const past = new Date(Date.now() - 1000).toISOString();
    await must(service.from('users').update({ tier_expires_at: past }).eq('auth_id', users.racer.id));
    await must(service.from('servers').update({ plan_expires_at: past }).eq('id', own.id));
    await must(service.from('server_tier_subscriptions').update({ expires_at: past }).eq('tier_id', tier.id));

    // Only reads that run no sweep of their own, until the scheduled one has run.
    const state = async () => {
      const [u, s, sub, held] = await Promise.all([
        must(service.from('users').select('tier, tier_expires_at').eq('auth_id', users.racer.id).single()),
        must(service.from('servers').select('server_type, billing_status, plan_expires_at').eq('id', own.id).single()),
        must(service.from('server_tier_subscriptions').select('status').eq('tier_id', tier.id).single()),
        must(service.from('server_member_roles').select('role_id').eq('role_id', role.id)),
      ]);
      return { user: u, server: s, subscription: sub, roles: held };
    };
    const want = {
      user: { tier: 'bronze', tier_expires_at: null },
      server: { server_type: 'stone', billing_status: 'free', plan_expires_at: null },
      subscription: { status: 'expired' },
      roles: [],
    };
    let seen = await state();
    for (let i = 0; i < 100 && JSON.stringify(seen) !== JSON.stringify(want); i++) {
      await new Promise((r) => setTimeout(r, 200));
      seen = await state();
    }
    expect(seen).toEqual(want);
    expect(await must(users.other.client.rpc('user_can_manage_messages', { p_server_id: own.id }))).toBe(false);
  });
});
