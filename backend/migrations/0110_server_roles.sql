-- Server administration: role assignments, permission flags, member lists, settings, privacy and deletion.
--
-- Who may do what:
--   * Base roles live on server_members.role (owner, admin, mod, member). Every server has a server_roles row
--     for each of them; assigning such a row through assign_server_member_role changes the base role. Only
--     owners assign "owner" or "admin" or act on an owner; nobody changes their own roles; a server keeps at
--     least one owner. Other roles are kept in server_member_roles and add their permission flags.
--   * Roles are written by owners and admins only; the Owner and Member rows are protected.
--   * Server rows: owners and admins (and holders of manage_server) update the profile, only owners delete;
--     a refused write by a member is an error, not a silent no-op. Deleting a server removes its objects
--     in "server-icons".
--   * A channel's tier must be a tier of its own server.

create function public.normalize_server_role(p_role text) returns text
language sql immutable set search_path = '' as $$
  select case coalesce(lower(btrim(p_role)), '') when '' then 'member' when 'moderator' then 'mod'
              else lower(btrim(p_role)) end;
$$;
grant execute on function public.normalize_server_role(text) to authenticated, service_role;

-- Serialises role changes and kicks within one server (transaction-scoped).
create function public.lock_server_roles(p_server_id bigint) returns void
language sql volatile set search_path = '' as $$
  select pg_catalog.pg_advisory_xact_lock(pg_catalog.hashtextextended('halvane.server_roles:' || p_server_id, 0));
$$;
revoke all on function public.lock_server_roles(bigint) from public;

-- Custom roles held by a member (base roles stay on the membership row).
create table public.server_member_roles (
  member_id bigint not null references public.server_members (id) on delete cascade,
  role_id bigint not null references public.server_roles (id) on delete cascade,
  server_id bigint not null references public.servers (id) on delete cascade,
  created_at timestamptz not null default now(),
  primary key (member_id, role_id)
);
create index server_member_roles_role_idx on public.server_member_roles (role_id);
create index server_member_roles_server_idx on public.server_member_roles (server_id);
alter table public.server_member_roles enable row level security;
create policy server_member_roles_select on public.server_member_roles for select to authenticated
  using (public.is_server_member(server_id));
grant select on public.server_member_roles to authenticated;
grant all on public.server_member_roles to service_role;

-- Whether one of the caller's roles grants a permission flag: a custom role they hold, or the role row
-- named after their base role.
create or replace function public.user_has_server_permission(p_server_id bigint, p_permission text) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select exists (
    select 1
      from public.server_members m
      join public.server_roles r on r.server_id = m.server_id
     where m.server_id = p_server_id and m.user_id = auth.uid()
       and jsonb_typeof(r.permissions) = 'object' and r.permissions -> p_permission = 'true'::jsonb
       and (public.normalize_server_role(r.name) = public.normalize_server_role(m.role)
            or exists (select 1 from public.server_member_roles a where a.member_id = m.id and a.role_id = r.id))
  )
$$;

create function public.can_manage_server_profile(p_server_id bigint) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select public.is_server_manager(p_server_id) or public.user_has_server_permission(p_server_id, 'manage_server')
$$;

create function public.user_can_manage_guild_tiers(p_server_id bigint) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select public.is_server_manager(p_server_id) or public.user_has_server_permission(p_server_id, 'manage_guild_tiers')
$$;

-- Upload limit of a server type (bytes), aliases included.
create function public.server_type_upload_limit(p_type text) returns bigint
language sql immutable set search_path = '' as $$
  select case lower(coalesce(p_type, ''))
           when 'emerald' then 104857600 when 'business_lite' then 104857600
           when 'ruby' then 524288000 when 'business' then 524288000
           when 'diamond' then 1073741824 when 'business_pro' then 1073741824
           else 26214400 end::bigint
$$;

-- The type a server has paid for: a paid type whose payment is still pending counts as the free one.
create function public.server_billed_type(p_server_id bigint) returns text
language sql stable security definer set search_path = '' as $$
  select case when s.billing_status = 'pending' then 'stone' else s.server_type end
    from public.servers s where s.id = p_server_id
$$;

-- ---------------------------------------------------------------------------------------------------------
-- Roles
-- ---------------------------------------------------------------------------------------------------------
create function public.server_add_base_roles(p_server_id bigint) returns void
language sql volatile security definer set search_path = public, pg_temp as $$
  insert into public.server_roles (server_id, name, color, permissions, position)
  select p_server_id, b.name, b.color, b.permissions, b.position
    from (values
      ('Owner', '#F59E0B', '{"manage_channels":true,"manage_roles":true,"manage_guild_tiers":true,"manage_server":true,"kick_members":true,"ban_members":true,"manage_messages":true}'::jsonb, 100),
      ('Admin', '#EF4444', '{"manage_channels":true,"manage_roles":true,"manage_guild_tiers":true,"manage_server":true,"kick_members":true,"ban_members":true,"manage_messages":true}'::jsonb, 90),
      ('Mod', '#3B82F6', '{"kick_members":true,"manage_messages":true}'::jsonb, 50),
      ('Member', '#999999', '{}'::jsonb, 0)) as b (name, color, permissions, position)
   where not exists (select 1 from public.server_roles r
                      where r.server_id = p_server_id and public.normalize_server_role(r.name) = lower(b.name))
$$;
revoke all on function public.server_add_base_roles(bigint) from public;

create function public.servers_add_base_roles() returns trigger
language plpgsql security definer set search_path = public, pg_temp as $$
begin
  perform public.server_add_base_roles(new.id);
  return null;
end $$;
create trigger servers_add_base_roles after insert on public.servers
  for each row execute function public.servers_add_base_roles();
select public.server_add_base_roles(id) from public.servers;

-- Clear errors for refused role writes; colours, flags and upload limits kept within bounds.
create function public.server_roles_before_write() returns trigger
language plpgsql set search_path = public, pg_temp as $$
declare
  v_server bigint := case when tg_op = 'DELETE' then old.server_id else new.server_id end;
  v_key text;
begin
  -- Rows going with their server (a cascade) need no check.
  if tg_op = 'DELETE' and not exists (select 1 from public.servers s where s.id = old.server_id) then
    return old;
  end if;
  if current_user in ('authenticated', 'anon') then
    if not public.is_server_manager(v_server) then
      raise exception 'Only server owners and admins can manage roles.' using errcode = '42501';
    end if;
    if tg_op <> 'INSERT' and public.normalize_server_role(old.name) in ('owner', 'member') then
      raise exception 'This role is protected.' using errcode = '42501';
    end if;
    if tg_op = 'UPDATE' and new.server_id is distinct from old.server_id then
      raise exception 'A role cannot move to another server.' using errcode = '42501';
    end if;
    -- One row per base role: a second one would be ambiguous (a deleted Admin or Mod row can be made again).
    if tg_op <> 'DELETE' and public.normalize_server_role(new.name) in ('owner', 'admin', 'mod', 'member')
       and exists (select 1 from public.server_roles r
                    where r.server_id = new.server_id and r.id is distinct from new.id
                      and public.normalize_server_role(r.name) = public.normalize_server_role(new.name)) then
      raise exception 'That role name is reserved.' using errcode = '22023';
    end if;
  end if;
  if tg_op = 'DELETE' then
    return old;
  end if;
  if new.color is null or new.color !~ '^#[0-9A-Fa-f]{6}$' then
    new.color := '#999999';
  end if;
  if new.permissions is null or jsonb_typeof(new.permissions) <> 'object' then
    raise exception 'Role permissions must be an object.' using errcode = '22023';
  end if;
  if (select count(*) from jsonb_object_keys(new.permissions)) > 32 then
    raise exception 'Too many role permissions.' using errcode = '22023';
  end if;
  for v_key in select k from jsonb_object_keys(new.permissions) k loop
    if char_length(v_key) > 64 or jsonb_typeof(new.permissions -> v_key) <> 'boolean' then
      raise exception 'Role permissions map names to true or false.' using errcode = '22023';
    end if;
  end loop;
  if new.upload_limit_bytes is not null then
    new.upload_limit_bytes := least(new.upload_limit_bytes,
      public.server_type_upload_limit(public.server_billed_type(new.server_id)));
  end if;
  return new;
end $$;
create trigger server_roles_before_write before insert or update or delete on public.server_roles
  for each row execute function public.server_roles_before_write();

-- Members see the rows they are refused, so the trigger can name the reason.
drop policy server_roles_write on public.server_roles;
create policy server_roles_insert on public.server_roles for insert to authenticated
  with check (public.is_server_manager(server_id));
create policy server_roles_update on public.server_roles for update to authenticated
  using (public.is_server_member(server_id)) with check (public.is_server_manager(server_id));
create policy server_roles_delete on public.server_roles for delete to authenticated
  using (public.is_server_member(server_id));

-- Gives a member a role of their server. Base-role rows set server_members.role; others are added to the
-- member's roles (again: no change).
create function public.assign_server_member_role(p_member_id bigint, p_role_id bigint) returns void
language plpgsql volatile security definer set search_path = public, pg_temp as $$
declare
  v_member public.server_members;
  v_role public.server_roles;
  v_actor text;
  v_target text;
  v_new text;
begin
  if auth.uid() is null then
    raise exception 'Not authenticated' using errcode = '42501';
  end if;
  select * into v_member from public.server_members where id = p_member_id for update;
  if not found or not public.is_server_member(v_member.server_id) then
    raise exception 'Member not found.' using errcode = 'P0002';
  end if;
  -- Role changes and kicks of one server take turns; what follows reads the state left by the one before.
  perform public.lock_server_roles(v_member.server_id);
  v_actor := public.server_member_role(v_member.server_id);
  select * into v_role from public.server_roles where id = p_role_id and server_id = v_member.server_id;
  if not found then
    raise exception 'That role is not available.' using errcode = 'P0002';
  end if;
  v_target := public.normalize_server_role(v_member.role);
  v_new := public.normalize_server_role(v_role.name);
  if v_actor not in ('owner', 'admin')
     and not (public.user_has_server_permission(v_member.server_id, 'manage_roles')
              and v_new not in ('owner', 'admin', 'mod', 'member') and v_target not in ('owner', 'admin', 'mod')) then
    raise exception 'Only server owners and admins can assign roles.' using errcode = '42501';
  end if;
  if v_member.user_id = auth.uid() then
    raise exception 'You cannot change your own roles.' using errcode = '42501';
  end if;
  if v_target = 'owner' and v_actor <> 'owner' then
    raise exception 'Only owners can change the roles of an owner.' using errcode = '42501';
  end if;
  if v_new in ('owner', 'admin') and v_actor <> 'owner' then
    raise exception 'Only owners can assign the owner or admin role.' using errcode = '42501';
  end if;
  if v_new in ('owner', 'admin', 'mod', 'member') then
    if v_target = 'owner' and v_new <> 'owner' and not exists (
         select 1 from public.server_members m
          where m.server_id = v_member.server_id and m.id <> v_member.id
            and public.normalize_server_role(m.role) = 'owner') then
      raise exception 'A server needs at least one owner.' using errcode = '22023';
    end if;
    update public.server_members set role = v_new where id = v_member.id;
  else
    insert into public.server_member_roles (member_id, role_id, server_id)
    values (v_member.id, v_role.id, v_member.server_id)
    on conflict do nothing;
    -- Touch the membership so the member's and the team's lists refresh.
    update public.server_members set role = role where id = v_member.id;
  end if;
end $$;

-- ---------------------------------------------------------------------------------------------------------
-- Members
-- ---------------------------------------------------------------------------------------------------------
-- The settings screen's member rows (owners, admins and mods). E-mail addresses stay private: only the
-- caller's own is given.
create function public.get_server_settings_members(p_server_id bigint)
returns table (id bigint, server_id bigint, user_id uuid, role text, roles text[], username text,
               display_name text, avatar_url text, email text)
language plpgsql stable security definer set search_path = public, pg_temp as $$
begin
  if coalesce(public.server_member_role(p_server_id) in ('owner', 'admin', 'mod'), false) is not true then
    raise exception 'Only server staff can view members here.' using errcode = '42501';
  end if;
  return query
    select m.id, m.server_id, m.user_id, m.role,
           array[m.role] || coalesce((select array_agg(r.name order by r.position desc, r.name)
                                        from public.server_member_roles a
                                        join public.server_roles r on r.id = a.role_id
                                       where a.member_id = m.id), array[]::text[]),
           u.username, u.display_name, u.avatar_url,
           case when m.user_id = auth.uid() then u.email end
      from public.server_members m
      join public.users u on u.auth_id = m.user_id
     where m.server_id = p_server_id
     order by m.created_at, m.id;
end $$;

-- The highest guild plan among the servers each user owns.
create function public.get_users_owned_guild_plans(p_user_ids uuid[])
returns table (user_id uuid, guild_plan text)
language plpgsql stable security definer set search_path = public, pg_temp as $$
begin
  if auth.uid() is null then
    raise exception 'Not authenticated' using errcode = '42501';
  end if;
  if coalesce(array_length(p_user_ids, 1), 0) > 1000 then
    raise exception 'Too many users.' using errcode = '22023';
  end if;
  return query
    select distinct on (m.user_id) m.user_id,
           case s.server_type when 'community' then 'stone' when 'business_lite' then 'emerald'
                              when 'business' then 'ruby' when 'business_pro' then 'diamond' else s.server_type end
      from public.server_members m
      join public.servers s on s.id = m.server_id
     where m.user_id = any (p_user_ids) and public.normalize_server_role(m.role) = 'owner'
       and s.billing_status is distinct from 'pending'
     order by m.user_id,
              case s.server_type when 'diamond' then 4 when 'business_pro' then 4 when 'ruby' then 3
                                 when 'business' then 3 when 'emerald' then 2 when 'business_lite' then 2 else 1 end desc,
              m.created_at, m.id;
end $$;

-- The member panel's list: members of the server, for its members and previewers of a public server.
create function public.get_server_member_list(p_server_id bigint)
returns table (auth_id uuid, username text, display_name text, avatar_url text, presence text, tier text,
               status_message text, last_seen timestamptz, role text, owned_guild_plan text)
language sql stable security definer set search_path = public, pg_temp as $$
  select u.auth_id, u.username, u.display_name, u.avatar_url,
         case when u.presence = 'invisible' and u.auth_id <> auth.uid() then null else u.presence end,
         u.tier, u.status_message,
         case when u.presence = 'invisible' and u.auth_id <> auth.uid() then null else u.last_seen end,
         m.role, p.guild_plan
    from public.server_members m
    join public.users u on u.auth_id = m.user_id
    left join lateral (select g.guild_plan from public.get_users_owned_guild_plans(array[m.user_id]) g) p on true
   where m.server_id = p_server_id
     and auth.uid() is not null
     and (public.is_server_member(p_server_id) or public.is_public_server(p_server_id))
   order by m.created_at, m.id
   limit 5000
$$;

-- Kicking: owners remove anyone but themselves and the last owner; admins remove members below admin;
-- holders of kick_members remove plain members.
drop policy server_members_delete on public.server_members;
create policy server_members_delete on public.server_members for delete to authenticated
  using (
    user_id <> auth.uid()
    and (public.server_member_role(server_id) = 'owner'
         or (public.server_member_role(server_id) = 'admin'
             and public.normalize_server_role(role) not in ('owner', 'admin'))
         or (public.user_has_server_permission(server_id, 'kick_members')
             and public.normalize_server_role(role) not in ('owner', 'admin', 'mod')))
  );

-- Removing an owner's membership directly (a kick) needs the caller to be an owner still, and leaves at least
-- one owner, also when two owners remove each other at once. Cascades and the procedures (leave_server keeps its
-- own rule) run as the definer and pass.
create function public.server_owner_removal_allowed(p_server_id bigint, p_member_id bigint) returns boolean
language plpgsql volatile security definer set search_path = public, pg_temp as $$
begin
  perform public.lock_server_roles(p_server_id);
  return public.server_member_role(p_server_id) = 'owner'
     and exists (select 1 from public.server_members m
                  where m.server_id = p_server_id and m.id <> p_member_id
                    and public.normalize_server_role(m.role) = 'owner');
end $$;
revoke all on function public.server_owner_removal_allowed(bigint, bigint) from public;
grant execute on function public.server_owner_removal_allowed(bigint, bigint) to authenticated, service_role;

create function public.server_members_keep_owner() returns trigger
language plpgsql set search_path = public, pg_temp as $$
begin
  if current_user in ('authenticated', 'anon') and public.normalize_server_role(old.role) = 'owner'
     and not public.server_owner_removal_allowed(old.server_id, old.id) then
    raise exception 'A server needs at least one owner.' using errcode = '22023';
  end if;
  return old;
end $$;
create trigger server_members_keep_owner before delete on public.server_members
  for each row execute function public.server_members_keep_owner();

-- ---------------------------------------------------------------------------------------------------------
-- Server settings
-- ---------------------------------------------------------------------------------------------------------
create function public.get_server_settings_context(p_server_id bigint)
returns table (id bigint, display_name text, name text, handle text, description text, category text,
               visibility text, forward_encryption boolean, require_approval boolean, rules text,
               welcome_message text, show_posts_in_global_feed boolean, monetization_enabled boolean,
               theme_enabled boolean, theme_id text, appearance_preferences jsonb, banner_url text, icon_url text,
               invite_code text, server_type text, billing_status text, my_role text)
language sql stable security definer set search_path = public, pg_temp as $$
  select s.id, s.display_name, s.name, s.handle, s.description, s.category, s.visibility, s.forward_encryption,
         s.require_approval, s.rules, s.welcome_message, s.show_posts_in_global_feed, s.monetization_enabled,
         s.theme_enabled, s.theme_id, s.appearance_preferences, s.banner_url, s.icon_url, s.invite_code,
         s.server_type, s.billing_status, m.role
    from public.servers s
    join public.server_members m on m.server_id = s.id and m.user_id = auth.uid()
   where s.id = p_server_id
$$;

create function public.update_server_privacy_settings(p_server_id bigint, p_visibility text default null,
                                                      p_forward_encryption boolean default null,
                                                      p_require_approval boolean default null,
                                                      p_show_posts_in_global_feed boolean default null)
returns table (visibility text, forward_encryption boolean, require_approval boolean, show_posts_in_global_feed boolean)
language plpgsql volatile security definer set search_path = public, pg_temp as $$
declare
  v_visibility text := lower(btrim(p_visibility));
begin
  if not public.is_server_manager(p_server_id) then
    raise exception 'Only server owners and admins can change privacy settings.' using errcode = '42501';
  end if;
  if v_visibility is not null and v_visibility not in ('public', 'private') then
    raise exception 'Visibility must be public or private.' using errcode = '22023';
  end if;
  return query
    update public.servers s
       set visibility = coalesce(v_visibility, s.visibility),
           forward_encryption = coalesce(p_forward_encryption, s.forward_encryption),
           require_approval = coalesce(p_require_approval, s.require_approval),
           show_posts_in_global_feed = coalesce(p_show_posts_in_global_feed, s.show_posts_in_global_feed)
     where s.id = p_server_id
    returning s.visibility, s.forward_encryption, s.require_approval, s.show_posts_in_global_feed;
end $$;

-- Clear errors for refused server writes by members (direct table calls; procedures check for themselves).
create function public.servers_check_writer() returns trigger
language plpgsql set search_path = public, pg_temp as $$
begin
  if current_user not in ('authenticated', 'anon') then
    return case when tg_op = 'DELETE' then old else new end;
  end if;
  if tg_op = 'DELETE' then
    if public.server_member_role(old.id) is distinct from 'owner' then
      raise exception 'Only the server owner can delete this server.' using errcode = '42501';
    end if;
    return old;
  end if;
  if not public.can_manage_server_profile(new.id) then
    raise exception 'Only server owners and admins can change this server.' using errcode = '42501';
  end if;
  return new;
end $$;
create trigger servers_check_writer before update or delete on public.servers
  for each row execute function public.servers_check_writer();

drop policy servers_update on public.servers;
create policy servers_update on public.servers for update to authenticated
  using (public.is_server_member(id)) with check (public.can_manage_server_profile(id));
drop policy servers_delete on public.servers;
create policy servers_delete on public.servers for delete to authenticated
  using (public.is_server_member(id));

-- A deleted server's images and backgrounds go with it.
create function public.servers_remove_assets() returns trigger
language plpgsql security definer set search_path = public, pg_temp as $$
begin
  if to_regclass('storage.objects') is not null then
    begin
      execute 'delete from storage.objects where bucket_id = $1 and starts_with(name, $2)'
        using 'server-icons', old.id::text || '/';
    exception when others then
      raise warning 'server % assets were not removed: %', old.id, sqlerrm;
    end;
  end if;
  return null;
end $$;
create trigger servers_remove_assets after delete on public.servers
  for each row execute function public.servers_remove_assets();

-- Server images: owners, admins and holders of manage_server.
do $do$
begin
  if to_regnamespace('storage') is not null then
    execute $f$
      create or replace function storage.can_write_server_asset(p_server_id text) returns boolean
      language sql stable security definer set search_path = '' as $b$
        select case when p_server_id ~ '^[0-9]{1,18}$' then public.can_manage_server_profile(p_server_id::bigint) else false end;
      $b$
    $f$;
  end if;
end;
$do$;

-- ---------------------------------------------------------------------------------------------------------
-- Channels: a tier of another server is refused however the row is written
-- ---------------------------------------------------------------------------------------------------------
create function public.channels_check_tier() returns trigger
language plpgsql set search_path = public, pg_temp as $$
begin
  if new.tier_id is not null and (tg_op = 'INSERT' or new.tier_id is distinct from old.tier_id)
     and current_user in ('authenticated', 'anon')
     and not public.server_tier_belongs_to_server(new.tier_id, new.server_id) then
    raise exception 'That membership tier does not belong to this server.' using errcode = '22023';
  end if;
  return new;
end $$;
create trigger channels_check_tier before insert or update on public.channels
  for each row execute function public.channels_check_tier();

revoke all on function public.can_manage_server_profile(bigint), public.user_can_manage_guild_tiers(bigint),
  public.assign_server_member_role(bigint, bigint), public.get_server_settings_members(bigint),
  public.get_users_owned_guild_plans(uuid[]), public.get_server_member_list(bigint),
  public.get_server_settings_context(bigint),
  public.update_server_privacy_settings(bigint, text, boolean, boolean, boolean),
  public.servers_add_base_roles(), public.servers_remove_assets() from public;
grant execute on function public.can_manage_server_profile(bigint), public.user_can_manage_guild_tiers(bigint),
  public.assign_server_member_role(bigint, bigint), public.get_server_settings_members(bigint),
  public.get_users_owned_guild_plans(uuid[]), public.get_server_member_list(bigint),
  public.get_server_settings_context(bigint),
  public.update_server_privacy_settings(bigint, text, boolean, boolean, boolean), public.server_type_upload_limit(text)
  to authenticated, service_role;
