-- A gated channel opens to whoever holds its tier's role (a subscriber, or a member an admin gave the role),
-- to a live subscriber of the tier, and to members with moderation powers (a moderator base role, or a role
-- granting manage_messages), who are not offered memberships because they already have their perks.
-- A role held only through a subscription that has lapsed stops counting at once, before the sweep takes it.

create function public.member_holds_tier_role(p_tier_id bigint, p_member_id bigint, p_user_id uuid) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select exists (
    select 1
      from public.subscription_tiers t
      join public.server_member_roles a on a.role_id = t.role_id and a.member_id = p_member_id
     where t.id = p_tier_id
       and not exists (select 1 from public.server_tier_subscriptions s
                        join public.subscription_tiers st on st.id = s.tier_id
                       where s.user_id = p_user_id and st.role_id = t.role_id
                         and s.status in ('active', 'trialing') and s.expires_at <= now())
  )
$$;
revoke all on function public.member_holds_tier_role(bigint, bigint, uuid) from public;

create or replace function public.can_access_channel(p_channel_id bigint) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select exists (
    select 1
      from public.channels c
      join public.server_members m on m.server_id = c.server_id and m.user_id = auth.uid()
     where c.id = p_channel_id
       and (c.tier_id is null
            or lower(m.role) in ('owner', 'admin', 'mod', 'moderator')
            or public.user_holds_server_tier(c.tier_id, auth.uid())
            or public.member_holds_tier_role(c.tier_id, m.id, auth.uid())
            or public.user_has_server_permission(c.server_id, 'manage_messages'))
  )
$$;
