-- Servers (communities), their members, join requests and base roles.
--
-- Who may do what:
--   * servers: anyone signed in reads public servers; members read their private ones; the owner column
--     defaults to the inserting user and cannot name anyone else; an insert trigger adds the owner's
--     membership. Owners and admins update the profile columns; the owner deletes.
--   * server_members: a user inserts only themself, only as "member", and only into a public server that
--     does not require approval (the creator's own "owner" upsert always meets the row the trigger made).
--     Private servers and approval servers are joined through join_server_by_invite.
--   * server_join_requests: written only by the procedures; read by the requester and the server team.

create table public.servers (
  id bigint generated always as identity primary key,
  owner_id uuid not null default auth.uid() references public.users (auth_id) on delete cascade,
  display_name text not null check (btrim(display_name) <> '' and char_length(display_name) <= 50),
  name text,
  handle text check (handle ~ '^[a-z0-9_]{3,32}$'),
  description text check (char_length(description) <= 500),
  category text not null default 'other'
    check (category in ('gaming', 'music', 'education', 'tech', 'art', 'sports', 'business', 'lifestyle',
                        'science', 'politics', 'finance', 'other')),
  server_type text not null default 'stone'
    check (server_type in ('stone', 'emerald', 'ruby', 'diamond', 'community', 'business_lite', 'business',
                           'business_pro')),
  billing_status text check (billing_status in ('free', 'pending', 'active')),
  visibility text not null default 'public' check (visibility in ('public', 'private')),
  invite_code text check (invite_code ~ '^[A-Za-z0-9]{8}$'),
  rules text check (char_length(rules) <= 1000),
  welcome_message text check (char_length(welcome_message) <= 500),
  slow_mode_seconds integer check (slow_mode_seconds in (5, 10, 30, 60)),
  require_approval boolean not null default false,
  monetization_enabled boolean not null default false,
  subscription_price integer not null default 0 check (subscription_price >= 0),
  price integer not null default 0 check (price >= 0),
  subscription_description text check (char_length(subscription_description) <= 500),
  icon_url text,
  banner_url text,
  forward_encryption boolean not null default false,
  show_posts_in_global_feed boolean not null default true,
  theme_enabled boolean not null default false,
  theme_id text,
  appearance_preferences jsonb,
  created_at timestamptz not null default now()
);
create unique index servers_handle_key on public.servers (handle);
create unique index servers_invite_code_key on public.servers (invite_code);
create index servers_public_created_idx on public.servers (created_at desc) where visibility = 'public';
create index servers_owner_idx on public.servers (owner_id);

create table public.server_members (
  id bigint generated always as identity primary key,
  server_id bigint not null references public.servers (id) on delete cascade,
  user_id uuid not null references public.users (auth_id) on delete cascade,
  role text not null default 'member' check (btrim(role) <> ''),
  created_at timestamptz not null default now(),
  unique (server_id, user_id)
);
create index server_members_user_idx on public.server_members (user_id);
alter table public.server_members replica identity full;

create table public.server_join_requests (
  id bigint generated always as identity primary key,
  server_id bigint not null references public.servers (id) on delete cascade,
  user_id uuid not null references public.users (auth_id) on delete cascade,
  status text not null default 'pending' check (status in ('pending', 'approved', 'rejected', 'cancelled')),
  created_at timestamptz not null default now(),
  reviewed_at timestamptz,
  reviewed_by uuid references public.users (auth_id) on delete set null
);
-- One open request per user and server; closed ones stay as history.
create unique index server_join_requests_pending_key on public.server_join_requests (server_id, user_id)
  where status = 'pending';
create index server_join_requests_user_idx on public.server_join_requests (user_id, status);
alter table public.server_join_requests replica identity full;

create table public.server_roles (
  id bigint generated always as identity primary key,
  server_id bigint not null references public.servers (id) on delete cascade,
  name text not null check (btrim(name) <> '' and char_length(name) <= 30),
  color text default '#999999',
  permissions jsonb not null default '{}'::jsonb,
  upload_limit_bytes bigint check (upload_limit_bytes >= 0),
  position integer not null default 10,
  created_at timestamptz not null default now()
);
create index server_roles_server_idx on public.server_roles (server_id);
alter table public.server_roles replica identity full;

-- Membership helpers (security definer so policies can use them without recursing into server_members'
-- own policies). Other tables' policies use them too.
create function public.is_server_member(p_server_id bigint) returns boolean
language sql stable security definer set search_path = '' as $$
  select exists (select 1 from public.server_members m where m.server_id = p_server_id and m.user_id = auth.uid());
$$;

-- The caller's base role in the server, lower-cased ("moderator" reads as "mod"), or null.
create function public.server_member_role(p_server_id bigint) returns text
language sql stable security definer set search_path = '' as $$
  select case lower(btrim(m.role)) when 'moderator' then 'mod' else lower(btrim(m.role)) end
  from public.server_members m where m.server_id = p_server_id and m.user_id = auth.uid();
$$;

create function public.is_server_manager(p_server_id bigint) returns boolean
language sql stable security definer set search_path = '' as $$
  select coalesce(public.server_member_role(p_server_id) in ('owner', 'admin'), false);
$$;

create function public.is_public_server(p_server_id bigint) returns boolean
language sql stable security definer set search_path = '' as $$
  select exists (select 1 from public.servers s where s.id = p_server_id and s.visibility = 'public');
$$;

create function public.server_allows_direct_join(p_server_id bigint) returns boolean
language sql stable security definer set search_path = '' as $$
  select exists (select 1 from public.servers s
                 where s.id = p_server_id and s.visibility = 'public' and not s.require_approval);
$$;

revoke all on function public.is_server_member(bigint), public.server_member_role(bigint),
  public.is_server_manager(bigint), public.is_public_server(bigint), public.server_allows_direct_join(bigint)
  from public;
grant execute on function public.is_server_member(bigint), public.server_member_role(bigint),
  public.is_server_manager(bigint), public.is_public_server(bigint), public.server_allows_direct_join(bigint)
  to authenticated, service_role;

-- Values the Backend keeps: approval only for public servers, the billing state of a new server.
create function public.servers_before_write() returns trigger
language plpgsql set search_path = '' as $$
begin
  if new.visibility = 'private' then
    new.require_approval := false;
  end if;
  if tg_op = 'INSERT' or new.handle is distinct from old.handle then
    -- A readable answer for the common case; the unique index still decides races.
    if new.handle is not null and exists (select 1 from public.servers s where s.handle = new.handle and s.id is distinct from new.id) then
      raise exception 'That handle is already taken.' using errcode = '23505';
    end if;
  end if;
  if tg_op = 'INSERT' then
    if auth.role() is distinct from 'service_role' then
      new.owner_id := coalesce(auth.uid(), new.owner_id);
      new.billing_status := null;
      new.forward_encryption := false;
      new.show_posts_in_global_feed := true;
    end if;
    if new.billing_status is null then
      new.billing_status := case when new.server_type in ('stone', 'community') then 'free' else 'pending' end;
    end if;
    if not new.monetization_enabled then
      new.subscription_price := 0;
      new.price := 0;
    end if;
  end if;
  return new;
end;
$$;
create trigger servers_before_write before insert or update on public.servers
  for each row execute function public.servers_before_write();

create function public.servers_add_owner() returns trigger
language plpgsql security definer set search_path = '' as $$
begin
  insert into public.server_members (server_id, user_id, role) values (new.id, new.owner_id, 'owner')
  on conflict (server_id, user_id) do nothing;
  return null;
end;
$$;
create trigger servers_add_owner after insert on public.servers
  for each row execute function public.servers_add_owner();

alter table public.servers enable row level security;
create policy servers_select on public.servers for select to authenticated
  using (visibility = 'public' or owner_id = auth.uid() or public.is_server_member(id));
create policy servers_insert on public.servers for insert to authenticated
  with check (owner_id = auth.uid());
create policy servers_update on public.servers for update to authenticated
  using (public.is_server_manager(id)) with check (public.is_server_manager(id));
create policy servers_delete on public.servers for delete to authenticated
  using (public.server_member_role(id) = 'owner');

grant select, delete on public.servers to authenticated;
grant insert (display_name, name, handle, description, category, server_type, billing_status, visibility,
              invite_code, rules, welcome_message, slow_mode_seconds, require_approval, monetization_enabled,
              subscription_price, price, subscription_description, icon_url, banner_url, theme_enabled, theme_id,
              appearance_preferences)
  on public.servers to authenticated;
-- Privacy values change through their procedure, the guild tier through its payment.
grant update (display_name, name, description, category, rules, welcome_message, slow_mode_seconds,
              monetization_enabled, subscription_price, price, subscription_description, icon_url, banner_url,
              theme_enabled, theme_id, appearance_preferences)
  on public.servers to authenticated;
grant all on public.servers to service_role;

alter table public.server_members enable row level security;
create policy server_members_select on public.server_members for select to authenticated
  using (user_id = auth.uid() or public.is_server_member(server_id)
         or (role = 'owner' and public.is_public_server(server_id)));
create policy server_members_insert on public.server_members for insert to authenticated
  with check (
    user_id = auth.uid()
    and ((role = 'member' and (public.server_allows_direct_join(server_id) or public.is_server_member(server_id)))
         -- the creator's "owner" upsert, which only ever meets the row the insert trigger made
         or (role = 'owner' and public.server_member_role(server_id) = 'owner'))
  );
-- Owners remove anyone but themselves; admins remove members below admin.
create policy server_members_delete on public.server_members for delete to authenticated
  using (
    user_id <> auth.uid()
    and (public.server_member_role(server_id) = 'owner'
         or (public.server_member_role(server_id) = 'admin' and lower(role) not in ('owner', 'admin')))
  );
grant select, delete on public.server_members to authenticated;
grant insert (server_id, user_id, role) on public.server_members to authenticated;
grant all on public.server_members to service_role;

alter table public.server_join_requests enable row level security;
create policy server_join_requests_select on public.server_join_requests for select to authenticated
  using (user_id = auth.uid() or public.is_server_manager(server_id));
grant select on public.server_join_requests to authenticated;
grant all on public.server_join_requests to service_role;

alter table public.server_roles enable row level security;
create policy server_roles_select on public.server_roles for select to authenticated
  using (public.is_server_member(server_id));
create policy server_roles_write on public.server_roles for all to authenticated
  using (public.is_server_manager(server_id)) with check (public.is_server_manager(server_id));
grant select, insert, update, delete on public.server_roles to authenticated;
grant all on public.server_roles to service_role;

-- The signed-in user's servers: every column of the row plus `my_role`/`member_role` and `joined_at`,
-- oldest membership first. Paid memberships add their state once they exist (subscription fields stay
-- null here).
create function public.get_my_servers() returns setof jsonb
language sql stable security definer set search_path = '' as $$
  select to_jsonb(s) || jsonb_build_object(
           'my_role', m.role,
           'member_role', m.role,
           'joined_at', m.created_at,
           'current_subscription_status', null,
           'current_subscription_tier_id', null,
           'current_subscription_expires_at', null)
  from public.server_members m
  join public.servers s on s.id = m.server_id
  where m.user_id = auth.uid()
  order by m.created_at, s.id;
$$;

-- Member counts of servers the caller may see (public ones and their own).
create function public.get_server_member_counts(p_server_ids bigint[])
returns table (server_id bigint, member_count integer)
language sql stable security definer set search_path = '' as $$
  select s.id, (select count(*)::integer from public.server_members m where m.server_id = s.id)
  from public.servers s
  where s.id = any (p_server_ids)
    and (s.visibility = 'public' or exists (select 1 from public.server_members m
                                             where m.server_id = s.id and m.user_id = auth.uid()));
$$;

-- The invite preview / join result of one server for the caller (signed out: no membership, no request).
create function public.server_invite_row(p_server public.servers)
returns table (id bigint, display_name text, handle text, icon_url text, description text, category text,
               visibility text, member_count integer, require_approval boolean, already_member boolean,
               pending_join_request boolean, join_request_status text, invite_code text)
language sql stable security definer set search_path = '' as $$
  select p_server.id, coalesce(nullif(p_server.display_name, ''), p_server.name), p_server.handle,
         p_server.icon_url, p_server.description, p_server.category, p_server.visibility,
         (select count(*)::integer from public.server_members m where m.server_id = p_server.id),
         p_server.require_approval,
         exists (select 1 from public.server_members m where m.server_id = p_server.id and m.user_id = auth.uid()),
         exists (select 1 from public.server_join_requests r
                 where r.server_id = p_server.id and r.user_id = auth.uid() and r.status = 'pending'),
         (select r.status from public.server_join_requests r
          where r.server_id = p_server.id and r.user_id = auth.uid()
          order by (r.status = 'pending') desc, r.created_at desc limit 1),
         p_server.invite_code;
$$;
revoke all on function public.server_invite_row(public.servers) from public;

create function public.get_server_invite_preview(p_invite_code text)
returns table (id bigint, display_name text, handle text, icon_url text, description text, category text,
               visibility text, member_count integer, require_approval boolean, already_member boolean,
               pending_join_request boolean, join_request_status text, invite_code text)
language sql stable security definer set search_path = '' as $$
  select p.* from public.servers s, lateral public.server_invite_row(s) p
  where s.invite_code = btrim(p_invite_code);
$$;

create function public.join_server_by_invite(p_invite_code text)
returns table (id bigint, display_name text, handle text, icon_url text, description text, category text,
               visibility text, member_count integer, require_approval boolean, already_member boolean,
               pending_join_request boolean, join_request_status text, invite_code text)
language plpgsql volatile security definer set search_path = '' as $$
declare
  s public.servers;
begin
  if auth.uid() is null then
    raise exception 'Sign in required to join this server.' using errcode = '42501';
  end if;
  select * into s from public.servers where servers.invite_code = btrim(p_invite_code);
  if not found then
    raise exception 'This invite link is invalid or expired.' using errcode = 'P0002';
  end if;
  if not exists (select 1 from public.server_members m where m.server_id = s.id and m.user_id = auth.uid()) then
    if s.require_approval then
      insert into public.server_join_requests (server_id, user_id, status) values (s.id, auth.uid(), 'pending')
      on conflict (server_id, user_id) where status = 'pending' do nothing;
    else
      insert into public.server_members (server_id, user_id, role) values (s.id, auth.uid(), 'member')
      on conflict (server_id, user_id) do nothing;
      perform public.handle_server_join_key_access(s.id, auth.uid());
    end if;
  end if;
  return query select * from public.server_invite_row(s);
end;
$$;

-- Key bookkeeping for a new member. The channel slice replaces the body (key epoch marker under forward
-- encryption); here it only checks the caller.
create function public.handle_server_join_key_access(p_server_id bigint, p_new_user_id uuid) returns void
language plpgsql volatile security definer set search_path = '' as $$
begin
  if p_new_user_id is distinct from auth.uid() and not public.is_server_manager(p_server_id) then
    raise exception 'Not allowed.' using errcode = '42501';
  end if;
  if not exists (select 1 from public.server_members m
                 where m.server_id = p_server_id and m.user_id = p_new_user_id) then
    raise exception 'Not a member of this server.' using errcode = '42501';
  end if;
end;
$$;

create function public.cancel_server_join_request(p_server_id bigint) returns void
language sql volatile security definer set search_path = '' as $$
  update public.server_join_requests set status = 'cancelled', reviewed_at = now()
  where server_id = p_server_id and user_id = auth.uid() and status = 'pending';
$$;

-- Approving or refusing a request (server owners and admins).
create function public.review_server_join_request(p_request_id bigint, p_approve boolean) returns void
language plpgsql volatile security definer set search_path = '' as $$
declare
  r public.server_join_requests;
begin
  select * into r from public.server_join_requests where id = p_request_id for update;
  if not found or not public.is_server_manager(r.server_id) then
    raise exception 'Join request not found.' using errcode = 'P0002';
  end if;
  if r.status <> 'pending' then
    raise exception 'This join request is no longer pending.' using errcode = '22023';
  end if;
  update public.server_join_requests
  set status = case when p_approve then 'approved' else 'rejected' end, reviewed_at = now(), reviewed_by = auth.uid()
  where id = r.id;
  if p_approve then
    insert into public.server_members (server_id, user_id, role) values (r.server_id, r.user_id, 'member')
    on conflict (server_id, user_id) do nothing;
  end if;
end;
$$;

create function public.leave_server(p_server_id bigint) returns void
language plpgsql volatile security definer set search_path = '' as $$
declare
  my_role text := public.server_member_role(p_server_id);
begin
  if my_role is null then
    raise exception 'You are not a member of this server.' using errcode = 'P0002';
  end if;
  if my_role = 'owner' and not exists (
       select 1 from public.server_members m
       where m.server_id = p_server_id and m.user_id <> auth.uid() and lower(btrim(m.role)) = 'owner') then
    raise exception 'Transfer ownership before leaving this server.' using errcode = '22023';
  end if;
  delete from public.server_members where server_id = p_server_id and user_id = auth.uid();
end;
$$;

revoke all on function public.get_my_servers(), public.get_server_member_counts(bigint[]),
  public.get_server_invite_preview(text), public.join_server_by_invite(text),
  public.handle_server_join_key_access(bigint, uuid), public.cancel_server_join_request(bigint),
  public.review_server_join_request(bigint, boolean), public.leave_server(bigint) from public;
grant execute on function public.get_my_servers(), public.get_server_member_counts(bigint[]),
  public.join_server_by_invite(text), public.handle_server_join_key_access(bigint, uuid),
  public.cancel_server_join_request(bigint), public.review_server_join_request(bigint, boolean),
  public.leave_server(bigint) to authenticated, service_role;
grant execute on function public.get_server_invite_preview(text) to anon, authenticated, service_role;

select halvane_realtime.publish('public.servers');
select halvane_realtime.publish('public.server_members');
select halvane_realtime.publish('public.server_roles');
select halvane_realtime.publish('public.server_join_requests');

-- Server icons and banners in storage: the storage slice asks this hook (default deny) whether the caller may
-- write a server's objects; owners and admins may. Skipped when storage is not installed.
do $do$
begin
  if to_regnamespace('storage') is not null then
    execute $f$
      create or replace function storage.can_write_server_asset(p_server_id text) returns boolean
      language sql stable security definer set search_path = '' as $b$
        select case when p_server_id ~ '^[0-9]{1,18}$' then public.is_server_manager(p_server_id::bigint) else false end;
      $b$
    $f$;
  end if;
end;
$do$;
