-- Expiry on schedule: the local Backend runs run_scheduled_sweeps every minute on a connection of its own
-- (a hosted project schedules the same call), so a lapsed key tier, guild plan or membership, and its
-- role, are taken back on time and not only when some purchase or server list happens to sweep.
--
--   * Every sweep works in bounded batches and skips rows another transaction holds, so a sweep never waits
--     on, or deadlocks with, a purchase or another sweep; what it skips the next one takes.
--   * Partial indexes keep each sweep to the rows that can lapse.
--   * A paid guild plan counts as the free one from the moment it lapses, whether or not its clean-up has run.

create index if not exists server_tier_subscriptions_live_idx on public.server_tier_subscriptions (expires_at)
  where status in ('active', 'trialing');
create index if not exists users_tier_expires_idx on public.users (tier_expires_at) where tier_expires_at is not null;
create index if not exists servers_plan_expires_idx on public.servers (plan_expires_at) where plan_expires_at is not null;

create or replace function public.server_billed_type(p_server_id bigint) returns text
language sql stable security definer set search_path = '' as $$
  select case when s.billing_status = 'pending' or s.plan_expires_at <= now() then 'stone' else s.server_type end
    from public.servers s where s.id = p_server_id
$$;

create or replace function public.expire_token_purchases() returns void
language plpgsql volatile security definer set search_path = public, pg_temp as $$
begin
  with lapsed as (
    update public.server_tier_subscriptions s set status = 'expired'
     where s.id in (select x.id from public.server_tier_subscriptions x
                     where x.status in ('active', 'trialing') and x.expires_at <= now()
                     order by x.expires_at limit 500
                     for update skip locked)
    returning s.server_id, s.user_id, s.tier_id
  )
  delete from public.server_member_roles a
   using lapsed l, public.subscription_tiers t, public.server_members m
   where t.id = l.tier_id and t.role_id is not null and a.role_id = t.role_id
     and m.server_id = l.server_id and m.user_id = l.user_id and a.member_id = m.id
     -- another live tier of the same role keeps it
     and not exists (select 1 from public.server_tier_subscriptions o
                       join public.subscription_tiers ot on ot.id = o.tier_id
                      where o.user_id = l.user_id and ot.role_id = t.role_id
                        and o.status in ('active', 'trialing') and o.expires_at > now());
  update public.users u set tier = 'bronze', tier_expires_at = null
   where u.auth_id in (select x.auth_id from public.users x
                        where x.tier_expires_at <= now()
                        order by x.tier_expires_at limit 500
                        for update skip locked);
  update public.servers s set server_type = 'stone', billing_status = 'free', plan_expires_at = null
   where s.id in (select x.id from public.servers x
                   where x.plan_expires_at <= now()
                   order by x.plan_expires_at limit 500
                   for update skip locked);
end $$;
revoke all on function public.expire_token_purchases() from public;
grant execute on function public.expire_token_purchases() to service_role;

-- The scheduled call: every sweep of lapsed or abandoned rows.
create function public.run_scheduled_sweeps() returns void
language plpgsql volatile security definer set search_path = public, pg_temp as $$
begin
  perform public.expire_token_purchases();
  perform public.expire_message_attachment_reservations();
end $$;
revoke all on function public.run_scheduled_sweeps() from public;
grant execute on function public.run_scheduled_sweeps() to service_role;
