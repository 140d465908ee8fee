-- Token economy: key tiers, guild plans and server memberships bought with tokens.
--
--   * Balances, key tiers, guild plans and subscriptions change only inside the spend_tokens_* procedures;
--     each debits with a guarded update (the balance never goes below the price, however many spends run at
--     once) and records the purchase in the same transaction. Clients hold no write grant on any of them.
--   * Everything bought lasts 30 days from purchase (buying again extends from the current end); nothing
--     renews by itself. A lapsed membership stops opening gated channels at once; its role, a lapsed key
--     tier and a lapsed guild plan are taken back by expire_token_purchases, which every purchase,
--     get_my_servers and leave_server run first.
--   * Membership tiers are defined by the server's owners and admins (user_can_manage_guild_tiers); a tier's
--     role must be a custom role of the same server. Deleting a tier opens the channels it gated.
--   * A member with an active paid membership cannot leave the server.

alter table public.users add column tier_expires_at timestamptz;
alter table public.servers add column plan_expires_at timestamptz;

create table public.subscription_tiers (
  id bigint generated always as identity primary key,
  server_id bigint not null references public.servers (id) on delete cascade,
  name text not null check (btrim(name) <> '' and char_length(name) <= 30),
  price_tokens integer not null check (price_tokens between 1 and 1000000),
  price integer,
  description text check (char_length(description) <= 240),
  role_id bigint references public.server_roles (id) on delete set null,
  upload_limit_bytes bigint check (upload_limit_bytes >= 0),
  position integer not null default 0,
  created_at timestamptz not null default now()
);
create index subscription_tiers_server_idx on public.subscription_tiers (server_id, position, created_at);

create table public.server_tier_subscriptions (
  id bigint generated always as identity primary key,
  server_id bigint not null references public.servers (id) on delete cascade,
  user_id uuid not null references public.users (auth_id) on delete cascade,
  tier_id bigint not null references public.subscription_tiers (id) on delete cascade,
  status text not null default 'active' check (status in ('active', 'trialing', 'expired', 'canceled')),
  started_at timestamptz not null default now(),
  expires_at timestamptz not null,
  unique (tier_id, user_id)
);
create index server_tier_subscriptions_user_idx on public.server_tier_subscriptions (user_id, server_id);

-- The creator share of every membership sale (the platform keeps 10 %, rounded up).
create table public.server_earnings (
  id bigint generated always as identity primary key,
  server_id bigint not null references public.servers (id) on delete cascade,
  tier_id bigint references public.subscription_tiers (id) on delete set null,
  buyer_id uuid references public.users (auth_id) on delete set null,
  gross_tokens integer not null check (gross_tokens > 0),
  platform_fee_tokens integer not null check (platform_fee_tokens >= 0),
  creator_net_tokens integer not null check (creator_net_tokens >= 0),
  created_at timestamptz not null default now()
);
create index server_earnings_server_idx on public.server_earnings (server_id, created_at desc);

-- ---------------------------------------------------------------------------------------------------------
-- Access rules
-- ---------------------------------------------------------------------------------------------------------
alter table public.subscription_tiers enable row level security;
create policy subscription_tiers_select on public.subscription_tiers for select to authenticated
  using (public.is_server_member(server_id) or public.is_public_server(server_id));
create policy subscription_tiers_write on public.subscription_tiers for all to authenticated
  using (public.user_can_manage_guild_tiers(server_id)) with check (public.user_can_manage_guild_tiers(server_id));
grant select, delete on public.subscription_tiers to authenticated;
grant insert (server_id, name, price_tokens, price, description, role_id, upload_limit_bytes, position)
  on public.subscription_tiers to authenticated;
grant update (name, price_tokens, price, description, role_id, upload_limit_bytes, position)
  on public.subscription_tiers to authenticated;
grant all on public.subscription_tiers to service_role;

-- A lapsed subscription no longer reads as active, so readers filtering on status see only live ones.
alter table public.server_tier_subscriptions enable row level security;
create policy server_tier_subscriptions_select on public.server_tier_subscriptions for select to authenticated
  using ((user_id = auth.uid() or public.user_can_manage_guild_tiers(server_id))
         and (status not in ('active', 'trialing') or expires_at > now()));
grant select on public.server_tier_subscriptions to authenticated;
grant all on public.server_tier_subscriptions to service_role;

alter table public.server_earnings enable row level security;
create policy server_earnings_select on public.server_earnings for select to authenticated
  using (public.user_can_manage_guild_tiers(server_id));
grant select on public.server_earnings to authenticated;
grant all on public.server_earnings to service_role;

-- Tier rows: price kept in both columns, the role a custom role of the same server, the upload limit within
-- the server type's, and the server fixed.
create function public.subscription_tiers_before_write() returns trigger
language plpgsql set search_path = public, pg_temp as $$
begin
  if tg_op = 'UPDATE' and new.server_id is distinct from old.server_id then
    raise exception 'A tier cannot move to another server.' using errcode = '42501';
  end if;
  if current_user in ('authenticated', 'anon') and not public.user_can_manage_guild_tiers(new.server_id) then
    raise exception 'Only server owners and admins can manage membership tiers.' using errcode = '42501';
  end if;
  new.name := btrim(new.name);
  new.price := new.price_tokens;
  if new.description is not null and btrim(new.description) = '' then
    new.description := null;
  end if;
  if new.role_id is not null and not exists (
       select 1 from public.server_roles r
        where r.id = new.role_id and r.server_id = new.server_id
          and public.normalize_server_role(r.name) not in ('owner', 'admin', 'mod', 'member')) then
    raise exception 'A tier''s role must be a custom role of its server.' using errcode = '22023';
  end if;
  if new.upload_limit_bytes is not null then
    new.upload_limit_bytes := least(new.upload_limit_bytes,
      public.server_type_upload_limit(public.server_billed_type(new.server_id)));
  end if;
  return new;
end $$;
create trigger subscription_tiers_before_write before insert or update on public.subscription_tiers
  for each row execute function public.subscription_tiers_before_write();

-- Channels a deleted tier gated become open to every member.
create function public.subscription_tiers_after_delete() returns trigger
language plpgsql security definer set search_path = public, pg_temp as $$
begin
  update public.channels c set tier_id = null where c.tier_id = old.id;
  return null;
end $$;
create trigger subscription_tiers_after_delete after delete on public.subscription_tiers
  for each row execute function public.subscription_tiers_after_delete();

-- ---------------------------------------------------------------------------------------------------------
-- Tier helpers used by channel access
-- ---------------------------------------------------------------------------------------------------------
create or replace function public.user_holds_server_tier(p_tier_id bigint, p_user_id uuid) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select exists (select 1 from public.server_tier_subscriptions s
                  where s.tier_id = p_tier_id and s.user_id = p_user_id
                    and s.status in ('active', 'trialing') and s.expires_at > now())
$$;

create or replace function public.server_tier_belongs_to_server(p_tier_id bigint, p_server_id bigint) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select exists (select 1 from public.subscription_tiers t where t.id = p_tier_id and t.server_id = p_server_id)
$$;

-- The caller's live paid membership of a server (the latest-ending one), if any.
create function public.my_active_server_subscription(p_server_id bigint)
returns table (tier_id bigint, status text, expires_at timestamptz)
language sql stable security definer set search_path = public, pg_temp as $$
  select s.tier_id, s.status, s.expires_at from public.server_tier_subscriptions s
   where s.server_id = p_server_id and s.user_id = auth.uid()
     and s.status in ('active', 'trialing') and s.expires_at > now()
   order by s.expires_at desc limit 1
$$;

create function public.server_has_guild_membership_tiers(p_server_id bigint) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select (public.is_server_member(p_server_id) or public.is_public_server(p_server_id))
     and exists (select 1 from public.subscription_tiers t where t.server_id = p_server_id)
$$;

-- ---------------------------------------------------------------------------------------------------------
-- Expiry
-- ---------------------------------------------------------------------------------------------------------
create function public.expire_token_purchases() returns void
language plpgsql volatile security definer set search_path = public, pg_temp as $$
begin
  with lapsed as (
    update public.server_tier_subscriptions s set status = 'expired'
     where s.status in ('active', 'trialing') and s.expires_at <= now()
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
   where u.tier_expires_at is not null and u.tier_expires_at <= now();
  update public.servers s set server_type = 'stone', billing_status = 'free', plan_expires_at = null
   where s.plan_expires_at is not null and s.plan_expires_at <= now();
end $$;

-- ---------------------------------------------------------------------------------------------------------
-- Spending
-- ---------------------------------------------------------------------------------------------------------
-- Takes p_cost tokens from the caller or fails with "Not enough tokens"; answers the balance left.
create function public.debit_tokens(p_cost integer, p_reason text) returns integer
language plpgsql volatile security definer set search_path = public, pg_temp as $$
declare
  bal integer;
begin
  if auth.uid() is null then
    raise exception 'Sign in to spend tokens.' using errcode = '42501';
  end if;
  update public.users u set token_balance = u.token_balance - p_cost
   where u.auth_id = auth.uid() and u.token_balance >= p_cost
  returning u.token_balance into bal;
  if not found then
    raise exception 'Not enough tokens: this costs % tokens.', p_cost using errcode = 'P0001';
  end if;
  insert into public.token_ledger (user_id, delta, balance_after, reason) values (auth.uid(), -p_cost, bal, p_reason);
  return bal;
end $$;
revoke all on function public.debit_tokens(integer, text) from public;

create function public.spend_tokens_for_account_key(p_tier text) returns void
language plpgsql volatile security definer set search_path = public, pg_temp as $$
declare
  v_tier text := lower(btrim(coalesce(p_tier, '')));
  v_cost integer := case v_tier when 'silver' then 100 when 'gold' then 500 when 'platinum' then 1000 end;
begin
  if v_cost is null then
    raise exception 'Unknown key tier.' using errcode = '22023';
  end if;
  perform public.expire_token_purchases();
  perform public.debit_tokens(v_cost, 'key_tier');
  update public.users u
     set tier_expires_at = case when u.tier = v_tier and u.tier_expires_at > now() then u.tier_expires_at else now() end
                           + interval '30 days',
         tier = v_tier
   where u.auth_id = auth.uid();
end $$;

create function public.spend_tokens_for_guild_plan(p_server_id bigint, p_plan_key text) returns void
language plpgsql volatile security definer set search_path = public, pg_temp as $$
declare
  v_plan text := case lower(btrim(coalesce(p_plan_key, '')))
                   when 'community' then 'stone' when 'business_lite' then 'emerald'
                   when 'business' then 'ruby' when 'business_pro' then 'diamond'
                   else lower(btrim(coalesce(p_plan_key, ''))) end;
  v_cost integer := case v_plan when 'stone' then 0 when 'emerald' then 1000 when 'ruby' then 2500
                                when 'diamond' then 5000 end;
  s public.servers;
begin
  if v_cost is null then
    raise exception 'Unknown guild tier.' using errcode = '22023';
  end if;
  perform public.expire_token_purchases();
  select * into s from public.servers where id = p_server_id for update;
  if not found or public.server_member_role(p_server_id) is distinct from 'owner' then
    raise exception 'Only the server owner can change its guild tier.' using errcode = '42501';
  end if;
  if v_plan = 'stone' then
    update public.servers set server_type = 'stone', billing_status = 'free', plan_expires_at = null
     where id = p_server_id;
    return;
  end if;
  perform public.debit_tokens(v_cost, 'guild_plan');
  update public.servers
     set plan_expires_at = case when s.server_type = v_plan and s.billing_status = 'active' and s.plan_expires_at > now()
                                then s.plan_expires_at else now() end + interval '30 days',
         server_type = v_plan, billing_status = 'active'
   where id = p_server_id;
end $$;

create function public.spend_tokens_for_guild_membership(p_tier_id bigint) returns void
language plpgsql volatile security definer set search_path = public, pg_temp as $$
declare
  t public.subscription_tiers;
  v_price integer;
  v_fee integer;
  v_member bigint;
begin
  perform public.expire_token_purchases();
  select * into t from public.subscription_tiers where id = p_tier_id;
  if not found then
    raise exception 'That membership tier does not exist.' using errcode = 'P0002';
  end if;
  -- Locked so that leaving the server waits for the purchase and then sees it.
  select m.id into v_member from public.server_members m where m.server_id = t.server_id and m.user_id = auth.uid()
     for update;
  if v_member is null then
    raise exception 'Join the server before buying a membership.' using errcode = '42501';
  end if;
  v_price := coalesce(t.price_tokens, t.price);
  if v_price is null or v_price <= 0 then
    raise exception 'This membership tier has no price.' using errcode = '22023';
  end if;
  perform public.debit_tokens(v_price, 'membership');
  insert into public.server_tier_subscriptions (server_id, user_id, tier_id, status, started_at, expires_at)
  values (t.server_id, auth.uid(), t.id, 'active', now(), now() + interval '30 days')
  on conflict (tier_id, user_id) do update
     set status = 'active',
         started_at = case when server_tier_subscriptions.status in ('active', 'trialing')
                                and server_tier_subscriptions.expires_at > now()
                           then server_tier_subscriptions.started_at else now() end,
         expires_at = greatest(case when server_tier_subscriptions.status in ('active', 'trialing')
                                    then server_tier_subscriptions.expires_at end, now()) + interval '30 days';
  if t.role_id is not null then
    insert into public.server_member_roles (member_id, role_id, server_id) values (v_member, t.role_id, t.server_id)
    on conflict do nothing;
  end if;
  v_fee := ceil(v_price * 1000 / 10000.0)::integer;
  insert into public.server_earnings (server_id, tier_id, buyer_id, gross_tokens, platform_fee_tokens, creator_net_tokens)
  values (t.server_id, t.id, auth.uid(), v_price, v_fee, greatest(0, v_price - v_fee));
end $$;

-- ---------------------------------------------------------------------------------------------------------
-- Leaving and the server list carry the membership
-- ---------------------------------------------------------------------------------------------------------
create or replace function public.leave_server(p_server_id bigint) returns void
language plpgsql volatile security definer set search_path = '' as $$
declare
  my_role text := public.server_member_role(p_server_id);
begin
  perform public.expire_token_purchases();
  perform 1 from public.server_members m where m.server_id = p_server_id and m.user_id = auth.uid() for update;
  if my_role is null then
    raise exception 'You are not a member of this server.' using errcode = 'P0002';
  end if;
  if my_role = 'owner' and not exists (
       select 1 from public.server_members m
       where m.server_id = p_server_id and m.user_id <> auth.uid() and lower(btrim(m.role)) = 'owner') then
    raise exception 'Transfer ownership before leaving this server.' using errcode = '22023';
  end if;
  if exists (select 1 from public.my_active_server_subscription(p_server_id)) then
    raise exception 'You can''t leave this server while you have an active subscription to it.' using errcode = '22023';
  end if;
  delete from public.server_members where server_id = p_server_id and user_id = auth.uid();
end;
$$;

create or replace function public.get_my_servers() returns setof jsonb
language plpgsql volatile security definer set search_path = '' as $$
begin
  perform public.expire_token_purchases();
  return query
    select to_jsonb(s) || jsonb_build_object(
             'my_role', m.role,
             'member_role', m.role,
             'joined_at', m.created_at,
             'current_subscription_status', sub.status,
             'current_subscription_tier_id', sub.tier_id,
             'current_subscription_expires_at', sub.expires_at)
    from public.server_members m
    join public.servers s on s.id = m.server_id
    left join lateral (select x.status, x.tier_id, x.expires_at from public.server_tier_subscriptions x
                        where x.server_id = m.server_id and x.user_id = m.user_id
                          and x.status in ('active', 'trialing') and x.expires_at > now()
                        order by x.expires_at desc limit 1) sub on true
    where m.user_id = auth.uid()
    order by m.created_at, s.id;
end $$;

revoke all on function public.my_active_server_subscription(bigint), public.server_has_guild_membership_tiers(bigint),
  public.expire_token_purchases(), public.spend_tokens_for_account_key(text),
  public.spend_tokens_for_guild_plan(bigint, text), public.spend_tokens_for_guild_membership(bigint) from public;
grant execute on function public.server_has_guild_membership_tiers(bigint), public.spend_tokens_for_account_key(text),
  public.spend_tokens_for_guild_plan(bigint, text), public.spend_tokens_for_guild_membership(bigint)
  to authenticated, service_role;
grant execute on function public.my_active_server_subscription(bigint), public.expire_token_purchases() to service_role;

select halvane_realtime.publish('public.subscription_tiers');
