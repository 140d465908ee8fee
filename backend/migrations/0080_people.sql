-- People: friendships (requests, friends, blocks), presence seen by others, and the public profile feed.

-- Friendships: one row per pair of users, whichever direction; the requester sent the request or blocked.
create table public.friendships (
  id bigint generated always as identity primary key,
  requester_id uuid not null default auth.uid() references public.users (auth_id) on delete cascade,
  recipient_id uuid not null references public.users (auth_id) on delete cascade,
  status text not null check (status in ('pending', 'accepted', 'blocked')),
  created_at timestamptz not null default now(),
  updated_at timestamptz,
  constraint friendships_not_self check (requester_id <> recipient_id)
);
-- A second row between the same two users, in either direction, fails with 23505.
create unique index friendships_pair_key
  on public.friendships (least(requester_id, recipient_id), greatest(requester_id, recipient_id));
create index friendships_recipient_idx on public.friendships (recipient_id, status);
create index friendships_requester_idx on public.friendships (requester_id, status);

alter table public.friendships enable row level security;

-- Only the two users of a row read it; only the requester inserts (a request or a block); only the
-- recipient accepts a pending request; either deletes, except that only the blocker lifts a block.
create policy friendships_select on public.friendships for select to authenticated
  using (auth.uid() in (requester_id, recipient_id));
create policy friendships_insert on public.friendships for insert to authenticated
  with check (requester_id = auth.uid() and status in ('pending', 'blocked'));
create policy friendships_accept on public.friendships for update to authenticated
  using (recipient_id = auth.uid() and status = 'pending')
  with check (recipient_id = auth.uid() and status = 'accepted');
create policy friendships_delete on public.friendships for delete to authenticated
  using (auth.uid() in (requester_id, recipient_id) and (status <> 'blocked' or requester_id = auth.uid()));

grant select, delete on public.friendships to authenticated;
grant insert (requester_id, recipient_id, status) on public.friendships to authenticated;
grant update (status, updated_at) on public.friendships to authenticated;
grant all on public.friendships to service_role;

-- True when p_blocker has blocked p_other. Answers only to one of the two users (or the service role), so nobody
-- learns who blocked whom between other people.
create function public.has_blocked(p_blocker uuid, p_other uuid) returns boolean
language sql stable security definer set search_path = '' as $$
  select exists (select 1 from public.friendships f
                 where f.requester_id = p_blocker and f.recipient_id = p_other and f.status = 'blocked')
     and (auth.uid() in (p_blocker, p_other) or auth.role() = 'service_role')
$$;
revoke all on function public.has_blocked(uuid, uuid) from public;
grant execute on function public.has_blocked(uuid, uuid) to authenticated, service_role;

-- A blocked user cannot send the blocker a friend request; acceptance time is the server's.
create function public.friendships_before_write() returns trigger
language plpgsql security definer set search_path = '' as $$
begin
  if tg_op = 'INSERT' then
    if new.status = 'pending' and public.has_blocked(new.recipient_id, new.requester_id) then
      raise exception 'You cannot send a friend request to this user.' using errcode = '42501';
    end if;
    new.created_at := now();
    new.updated_at := null;
  elsif new.status = 'accepted' and old.status = 'pending' then
    new.updated_at := now();
  end if;
  return new;
end $$;
revoke all on function public.friendships_before_write() from public;

create trigger friendships_before_write before insert or update on public.friendships
  for each row execute function public.friendships_before_write();

select halvane_realtime.publish('public.friendships');

-- Presence seen by others: an invisible user answers no presence and no last-seen time to anybody else,
-- so that nobody learns that the user is hiding.
create or replace view public.user_profiles with (security_barrier) as
  select u.id, u.auth_id, u.username, u.display_name, u.avatar_url, u.banner_url, u.bio, u.created_at,
         case when u.presence = 'invisible' and u.auth_id is distinct from auth.uid() then null else u.presence end as presence,
         case when u.presence = 'invisible' and u.auth_id is distinct from auth.uid() then null else u.last_seen end as last_seen,
         u.status_message, u.tier
  from public.users u
  where auth.uid() is not null or auth.role() = 'service_role';

-- The public profile feed: the public columns of every users row, kept in step by trigger and published to
-- the change feed, so that other users follow names, avatars and presence live while the users table
-- itself stays readable by its owner alone. A row reaches the users related to its owner: friends (any
-- friendship row) and members of a common server.
create table public.public_profiles (
  auth_id uuid primary key references public.users (auth_id) on delete cascade,
  username text not null,
  display_name text,
  avatar_url text,
  banner_url text,
  bio text,
  presence text,
  last_seen timestamptz,
  status_message text,
  tier text
);

alter table public.public_profiles enable row level security;

create function public.is_related_user(p_other uuid) returns boolean
language sql stable security definer set search_path = '' as $$
  select p_other = auth.uid()
      or exists (select 1 from public.friendships f
                 where (f.requester_id = auth.uid() and f.recipient_id = p_other)
                    or (f.requester_id = p_other and f.recipient_id = auth.uid()))
      or exists (select 1 from public.server_members a join public.server_members b on b.server_id = a.server_id
                 where a.user_id = auth.uid() and b.user_id = p_other)
$$;
revoke all on function public.is_related_user(uuid) from public;
grant execute on function public.is_related_user(uuid) to authenticated, service_role;

create policy public_profiles_select on public.public_profiles for select to authenticated
  using (public.is_related_user(auth_id));
grant select on public.public_profiles to authenticated;
grant all on public.public_profiles to service_role;

create function public.sync_public_profile() returns trigger
language plpgsql security definer set search_path = '' as $$
declare
  hidden boolean := new.presence = 'invisible';
begin
  insert into public.public_profiles as p (auth_id, username, display_name, avatar_url, banner_url, bio, presence,
                                           last_seen, status_message, tier)
  values (new.auth_id, new.username, new.display_name, new.avatar_url, new.banner_url, new.bio,
          case when hidden then null else new.presence end, case when hidden then null else new.last_seen end,
          new.status_message, new.tier)
  on conflict (auth_id) do update
    set username = excluded.username, display_name = excluded.display_name, avatar_url = excluded.avatar_url,
        banner_url = excluded.banner_url, bio = excluded.bio, presence = excluded.presence,
        last_seen = excluded.last_seen, status_message = excluded.status_message, tier = excluded.tier
    -- Changes of private columns (balances, preferences) publish nothing.
    where (p.username, p.display_name, p.avatar_url, p.banner_url, p.bio, p.presence, p.last_seen,
           p.status_message, p.tier)
          is distinct from (excluded.username, excluded.display_name, excluded.avatar_url, excluded.banner_url,
                            excluded.bio, excluded.presence, excluded.last_seen, excluded.status_message,
                            excluded.tier);
  return null;
end $$;
revoke all on function public.sync_public_profile() from public;

create trigger users_sync_public_profile after insert or update on public.users
  for each row execute function public.sync_public_profile();

insert into public.public_profiles (auth_id, username, display_name, avatar_url, banner_url, bio, presence, last_seen,
                                    status_message, tier)
  select auth_id, username, display_name, avatar_url, banner_url, bio,
         case when presence = 'invisible' then null else presence end,
         case when presence = 'invisible' then null else last_seen end, status_message, tier
  from public.users
  on conflict (auth_id) do nothing;

select halvane_realtime.publish('public.public_profiles');

-- Friend search: usernames containing the text (taken literally) and, for a whole e-mail address, the user
-- who has it; never the caller; at most 20.
create function public.search_user_profiles(p_query text)
returns table (auth_id uuid, username text, display_name text, avatar_url text, presence text, tier text,
               status_message text, last_seen timestamptz)
language sql stable security definer set search_path = '' as $$
  with q as (select lower(btrim(coalesce(p_query, ''))) as text)
  select p.auth_id, p.username, p.display_name, p.avatar_url, p.presence, p.tier, p.status_message, p.last_seen
  from q, public.user_profiles p join public.users u on u.auth_id = p.auth_id
  where auth.uid() is not null and p.auth_id <> auth.uid()
    and char_length(q.text) between 1 and 320
    and (strpos(lower(p.username), q.text) > 0 or (strpos(q.text, '@') > 0 and lower(u.email) = q.text))
  order by lower(p.username)
  limit 20
$$;
revoke all on function public.search_user_profiles(text) from public;
grant execute on function public.search_user_profiles(text) to authenticated, service_role;
