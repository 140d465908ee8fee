-- Profiles: the rules of a user's own row, per-server nicknames, profile follows, reports, and account
-- deletion.
--
-- Who may do what:
--   * users: each user updates only the editable columns of their own row (column grants of the base schema);
--     a username changes at most once in 30 days and its change time is the server's; avatar and banner
--     addresses point into the "avatars" bucket at the user's own objects, or are empty.
--   * server_nicknames: members of a server read its nicknames; a user writes only their own, and only in a
--     server they belong to. Leaving a server drops the nickname there.
--   * profile_follows: a user follows as themself only; reads rows they are part of.
--   * reports: inserted by the reporter as themself; nobody but the service role reads them.
--   * get_my_account_deletion_status / delete_my_account: see below.

-- ---------------------------------------------------------------------------------------------------------
-- users: username cooldown and image addresses
-- ---------------------------------------------------------------------------------------------------------
create function public.users_before_profile_update() returns trigger
language plpgsql set search_path = '' as $$
declare
  wait_days integer;
begin
  if auth.role() = 'service_role' then
    return new;
  end if;
  if new.username is distinct from old.username then
    if old.username_updated_at is not null and old.username_updated_at > now() - interval '30 days' then
      wait_days := 30 - floor(extract(epoch from now() - old.username_updated_at) / 86400)::integer;
      raise exception 'You can change your username in % days.', wait_days using errcode = '22023';
    end if;
    new.username_updated_at := now();
  else
    new.username_updated_at := old.username_updated_at;
  end if;
  if new.avatar_url is distinct from old.avatar_url and not public.is_own_avatar_address(new.avatar_url, new.auth_id, false) then
    raise exception 'The avatar must be an image of your own in the avatars bucket.' using errcode = '22023';
  end if;
  if new.banner_url is distinct from old.banner_url and not public.is_own_avatar_address(new.banner_url, new.auth_id, true) then
    raise exception 'The banner must be an image of your own in the avatars bucket.' using errcode = '22023';
  end if;
  return new;
end $$;

-- Empty, or the public address of one of the user's own avatar (or banner) objects:
-- http(s)://host/storage/v1/object/public/avatars/<uid>-<ms>.<ext> (banners under "banners/").
create function public.is_own_avatar_address(p_url text, p_user uuid, p_banner boolean) returns boolean
language sql immutable set search_path = '' as $$
  select p_url is null or (
    char_length(p_url) <= 2048
    and p_url ~ ('^https?://[A-Za-z0-9.:\[\]-]+/storage/v1/object/public/avatars/'
                 || case when p_banner then 'banners/' else '' end
                 || p_user::text || '-[0-9]{1,16}\.(png|webp|jpg)$'))
$$;
revoke all on function public.users_before_profile_update(), public.is_own_avatar_address(text, uuid, boolean) from public;
grant execute on function public.is_own_avatar_address(text, uuid, boolean) to authenticated, service_role;

create trigger users_before_profile_update before update on public.users
  for each row execute function public.users_before_profile_update();

-- ---------------------------------------------------------------------------------------------------------
-- server_nicknames
-- ---------------------------------------------------------------------------------------------------------
create table public.server_nicknames (
  server_id bigint not null references public.servers (id) on delete cascade,
  user_id uuid not null default auth.uid() references public.users (auth_id) on delete cascade,
  nickname text check (char_length(nickname) <= 32 and nickname !~ '[[:cntrl:]]'),
  enabled boolean not null default true,
  updated_at timestamptz not null default now(),
  primary key (server_id, user_id)
);
create index server_nicknames_user_idx on public.server_nicknames (user_id);
alter table public.server_nicknames replica identity full;
alter table public.server_nicknames enable row level security;

create policy server_nicknames_select on public.server_nicknames for select to authenticated
  using (public.is_server_member(server_id));
create policy server_nicknames_insert on public.server_nicknames for insert to authenticated
  with check (user_id = auth.uid() and public.is_server_member(server_id));
create policy server_nicknames_update on public.server_nicknames for update to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid() and public.is_server_member(server_id));
create policy server_nicknames_delete on public.server_nicknames for delete to authenticated
  using (user_id = auth.uid());
grant select, delete on public.server_nicknames to authenticated;
grant insert (server_id, user_id, nickname, enabled) on public.server_nicknames to authenticated;
-- An upsert names every column it writes; the update policy still holds the row to its owner and a server
-- they belong to.
grant update (server_id, user_id, nickname, enabled) on public.server_nicknames to authenticated;
grant all on public.server_nicknames to service_role;

create function public.server_nicknames_before_write() returns trigger
language plpgsql set search_path = '' as $$
begin
  new.nickname := nullif(btrim(new.nickname), '');
  new.updated_at := now();
  return new;
end $$;
create trigger server_nicknames_before_write before insert or update on public.server_nicknames
  for each row execute function public.server_nicknames_before_write();

-- A member who leaves (or is removed) keeps no name in that server.
create function public.server_members_drop_nickname() returns trigger
language plpgsql security definer set search_path = '' as $$
begin
  delete from public.server_nicknames where server_id = old.server_id and user_id = old.user_id;
  return null;
end $$;
create trigger server_members_drop_nickname after delete on public.server_members
  for each row execute function public.server_members_drop_nickname();
revoke all on function public.server_nicknames_before_write(), public.server_members_drop_nickname() from public;

select halvane_realtime.publish('public.server_nicknames');

-- ---------------------------------------------------------------------------------------------------------
-- profile_follows
-- ---------------------------------------------------------------------------------------------------------
-- The feed may have made the table already (same shape); the rules below are this file's either way.
create table if not exists public.profile_follows (
  follower_id uuid not null default auth.uid() references public.users (auth_id) on delete cascade,
  followed_id uuid not null references public.users (auth_id) on delete cascade,
  created_at timestamptz not null default now(),
  primary key (follower_id, followed_id),
  constraint profile_follows_not_self check (follower_id <> followed_id)
);
create index if not exists profile_follows_followed_idx on public.profile_follows (followed_id);
alter table public.profile_follows enable row level security;

drop policy if exists profile_follows_select on public.profile_follows;
create policy profile_follows_select on public.profile_follows for select to authenticated
  using (auth.uid() in (follower_id, followed_id));
drop policy if exists profile_follows_insert on public.profile_follows;
create policy profile_follows_insert on public.profile_follows for insert to authenticated
  with check (follower_id = auth.uid());
drop policy if exists profile_follows_delete on public.profile_follows;
create policy profile_follows_delete on public.profile_follows for delete to authenticated
  using (follower_id = auth.uid());
grant select, delete on public.profile_follows to authenticated;
grant insert (follower_id, followed_id) on public.profile_follows to authenticated;
grant all on public.profile_follows to service_role;

-- ---------------------------------------------------------------------------------------------------------
-- reports
-- ---------------------------------------------------------------------------------------------------------
create table public.reports (
  id bigint generated always as identity primary key,
  reporter_id uuid not null default auth.uid() references public.users (auth_id) on delete cascade,
  reported_user_id uuid references public.users (auth_id) on delete set null,
  message_id bigint,
  server_id bigint references public.servers (id) on delete set null,
  reason text not null check (btrim(reason) <> '' and char_length(reason) <= 1000),
  created_at timestamptz not null default now(),
  constraint reports_not_self check (reported_user_id is distinct from reporter_id),
  constraint reports_has_target check (reported_user_id is not null or message_id is not null or server_id is not null)
);
create index reports_reporter_idx on public.reports (reporter_id, created_at);
alter table public.reports enable row level security;

-- Insert only: no select policy and no select grant, so a report is never read back by any user.
create policy reports_insert on public.reports for insert to authenticated
  with check (reporter_id = auth.uid());
grant insert (reporter_id, reported_user_id, message_id, server_id, reason) on public.reports to authenticated;
grant all on public.reports to service_role;

-- The reason is stored trimmed and the time is the server's; one user sends at most 30 reports an hour.
create function public.reports_before_insert() returns trigger
language plpgsql security definer set search_path = '' as $$
begin
  new.reason := btrim(new.reason);
  new.created_at := now();
  if auth.role() is distinct from 'service_role' and (
       select count(*) from public.reports r
       where r.reporter_id = new.reporter_id and r.created_at > now() - interval '1 hour') >= 30 then
    raise exception 'Too many reports. Please try again later.' using errcode = '54000';
  end if;
  return new;
end $$;
revoke all on function public.reports_before_insert() from public;
create trigger reports_before_insert before insert on public.reports
  for each row execute function public.reports_before_insert();

-- ---------------------------------------------------------------------------------------------------------
-- Account deletion
-- ---------------------------------------------------------------------------------------------------------
-- Servers the caller owns (owner column, or an "owner" membership), each with whether another owner exists.
create function public.my_owned_servers()
returns table (server_id bigint, name text, other_owner uuid)
language sql stable security definer set search_path = '' as $$
  select s.id, coalesce(nullif(btrim(s.display_name), ''), s.name, ''),
         (select m.user_id from public.server_members m
          where m.server_id = s.id and m.user_id <> auth.uid() and lower(btrim(m.role)) = 'owner'
          order by m.created_at, m.id limit 1)
  from public.servers s
  where s.owner_id = auth.uid()
     or exists (select 1 from public.server_members m
                where m.server_id = s.id and m.user_id = auth.uid() and lower(btrim(m.role)) = 'owner')
  order by s.id
$$;
revoke all on function public.my_owned_servers() from public;

create function public.get_my_account_deletion_status() returns jsonb
language sql stable security definer set search_path = '' as $$
  select case when auth.uid() is null then null else jsonb_build_object(
    'blocking_servers', coalesce((select jsonb_agg(jsonb_build_object('server_id', o.server_id, 'name', o.name) order by o.server_id)
                                  from public.my_owned_servers() o where o.other_owner is null), '[]'::jsonb),
    'transferable_servers', coalesce((select jsonb_agg(jsonb_build_object('server_id', o.server_id, 'name', o.name) order by o.server_id)
                                      from public.my_owned_servers() o where o.other_owner is not null), '[]'::jsonb)) end
$$;

-- Deleting an account removes everything that is the user's or names them, and keeps what others wrote
-- consistent:
--   * servers co-owned with another owner pass to that owner; a server with no other owner blocks deletion;
--   * the user's channel messages go, with the edits, reactions and thread comments attached to them;
--     the user's own reactions and comments on other messages go too;
--   * one-to-one conversations with the user go whole (both sides' rows and their MLS groups), since their
--     other half no longer exists; the user's group-chat messages go, the group chat stays;
--   * posts, comments and votes of the user go (vote counters follow their triggers);
--   * the user's objects in "avatars" and "message-attachments" go;
--   * removing the auth user then cascades: the users row and its public profile, memberships, nicknames,
--     join requests, friendships and blocks, follows, reports sent, devices and their key packages, read
--     marks, purchases, sessions and refresh tokens (so no session of the user can be refreshed).
-- Tables other features add are handled when present.
create function public.delete_my_account() returns void
language plpgsql volatile security definer set search_path = '' as $$
declare
  me uuid := auth.uid();
  blocked text;
  owned record;
begin
  if me is null then
    raise exception 'You need to be signed in to delete your account.' using errcode = '42501';
  end if;
  -- Deletions of one user run one at a time.
  perform 1 from auth.users where id = me for update;
  if not found then
    raise exception 'Account not found.' using errcode = 'P0002';
  end if;

  select string_agg(o.name, ', ') into blocked from public.my_owned_servers() o where o.other_owner is null;
  if blocked is not null then
    raise exception 'You still own servers with no other owner: %. Add another owner or delete those servers first.', blocked
      using errcode = '22023';
  end if;
  for owned in select * from public.my_owned_servers() loop
    update public.servers set owner_id = owned.other_owner where id = owned.server_id and owner_id = me;
  end loop;

  -- Channel messages: events attached to the user's messages, then everything the user sent.
  delete from public.messages e
   using public.messages r
   where r.sender_id = me and (r.mls_message_type is distinct from 'sidechain_event')
     and e.channel_id = r.channel_id and e.mls_message_type = 'sidechain_event'
     and (e.msg_packet -> 'sidechain_event' ->> 'root_message_id') = r.id::text;
  delete from public.messages where sender_id = me;

  -- One-to-one conversations and group-chat messages.
  if to_regclass('public.direct_messages') is not null then
    execute 'delete from public.direct_messages where sender_id = $1 or recipient_id = $1' using me;
  end if;
  if to_regclass('public.mls_commits') is not null then
    execute 'delete from public.mls_commits where mls_group_id in (select id from public.mls_groups
               where conversation_kind = ''dm'' and $1 in (dm_user_a, dm_user_b))' using me;
  end if;
  if to_regclass('public.mls_group_members') is not null then
    execute 'delete from public.mls_group_members where user_id = $1 or mls_group_id in (select id from public.mls_groups
               where conversation_kind = ''dm'' and $1 in (dm_user_a, dm_user_b))' using me;
  end if;
  delete from public.mls_groups where conversation_kind = 'dm' and me in (dm_user_a, dm_user_b);

  -- Feed.
  if to_regclass('public.post_comment_votes') is not null then
    execute 'delete from public.post_comment_votes where user_id = $1' using me;
  end if;
  if to_regclass('public.post_votes') is not null then
    execute 'delete from public.post_votes where user_id = $1' using me;
  end if;
  if to_regclass('public.post_comments') is not null then
    execute 'delete from public.post_comments where author_id = $1' using me;
  end if;
  if to_regclass('public.posts') is not null then
    execute 'delete from public.posts where author_id = $1' using me;
  end if;

  -- Stored files: the rows go here, so no API serves them any more.
  if to_regclass('public.message_attachments') is not null then
    execute 'delete from public.message_attachments where storage_path like $1' using me::text || '/%';
  end if;
  if to_regclass('storage.objects') is not null then
    delete from storage.objects o
     where (o.bucket_id = 'avatars'
            and ((o.name not like '%/%' and starts_with(o.name, me::text || '-'))
                 or starts_with(o.name, 'banners/' || me::text || '-')
                 or starts_with(o.name, me::text || '/')))
        or (o.bucket_id = 'message-attachments' and starts_with(o.name, me::text || '/'));
  end if;

  delete from auth.users where id = me;
end $$;

revoke all on function public.get_my_account_deletion_status(), public.delete_my_account() from public;
grant execute on function public.get_my_account_deletion_status(), public.delete_my_account() to authenticated, service_role;
