-- Conversation list, group chats and read marks of direct messages.
--
-- A group chat holds its creator and one to seven of the creator's friends. Only members read a group chat,
-- its member rows and its messages; group-chat messages are written only through send_dm_group_message.
-- A member never receives the group messages of a user they have blocked. Read marks are per user and
-- partner (dm_read_state) or group chat (dm_group_read_state); they only move forward and never past now.

-- ---------------------------------------------------------------------------------------------------------
-- Group chats and their members
-- ---------------------------------------------------------------------------------------------------------
create table public.dm_group_chats (
  id bigint generated always as identity primary key,
  name text not null check (length(name) between 1 and 1000),
  created_by uuid not null references auth.users (id) on delete cascade,
  created_at timestamptz not null default now()
);

create table public.dm_group_chat_members (
  group_chat_id bigint not null references public.dm_group_chats (id) on delete cascade,
  user_id uuid not null references auth.users (id) on delete cascade,
  joined_at timestamptz not null default now(),
  primary key (group_chat_id, user_id)
);
create index dm_group_chat_members_user_idx on public.dm_group_chat_members (user_id);

create function public.is_dm_group_chat_member(p_group_chat_id bigint) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select exists (select 1 from public.dm_group_chat_members m
                 where m.group_chat_id = p_group_chat_id and m.user_id = auth.uid())
$$;
revoke all on function public.is_dm_group_chat_member(bigint) from public;
grant execute on function public.is_dm_group_chat_member(bigint) to authenticated;

alter table public.dm_group_chats enable row level security;
alter table public.dm_group_chat_members enable row level security;
create policy dm_group_chats_select on public.dm_group_chats for select to authenticated
  using (public.is_dm_group_chat_member(id));
create policy dm_group_chat_members_select on public.dm_group_chat_members for select to authenticated
  using (public.is_dm_group_chat_member(group_chat_id));
grant select on public.dm_group_chats, public.dm_group_chat_members to authenticated;
grant all on public.dm_group_chats, public.dm_group_chat_members to service_role;

alter table public.direct_messages
  add constraint direct_messages_group_chat_fk foreign key (group_chat_id)
  references public.dm_group_chats (id) on delete cascade;
create index direct_messages_group_chat_idx on public.direct_messages (group_chat_id, created_at desc, id desc)
  where group_chat_id is not null;

-- One-to-one rows: the two users. Group rows: the members, except rows by a user the reader has blocked.
drop policy direct_messages_select on public.direct_messages;
create policy direct_messages_select on public.direct_messages for select to authenticated
  using ((recipient_id is not null and auth.uid() in (sender_id, recipient_id))
         or (group_chat_id is not null and public.is_dm_group_chat_member(group_chat_id)
             and not public.has_blocked(auth.uid(), sender_id)));

-- ---------------------------------------------------------------------------------------------------------
-- Read marks
-- ---------------------------------------------------------------------------------------------------------
create table public.dm_read_state (
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  other_user_id uuid not null references auth.users (id) on delete cascade,
  last_read_at timestamptz not null default now(),
  primary key (user_id, other_user_id)
);

create table public.dm_group_read_state (
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  group_chat_id bigint not null references public.dm_group_chats (id) on delete cascade,
  last_read_at timestamptz not null default now(),
  primary key (user_id, group_chat_id)
);

-- A mark never lies in the future and never moves back (two devices may write in either order).
create function public.dm_read_mark_before_write() returns trigger
language plpgsql set search_path = public, pg_temp as $$
begin
  new.last_read_at := least(coalesce(new.last_read_at, now()), now());
  if tg_op = 'UPDATE' then
    new.last_read_at := greatest(new.last_read_at, old.last_read_at);
  end if;
  return new;
end $$;
create trigger dm_read_state_before_write before insert or update on public.dm_read_state
  for each row execute function public.dm_read_mark_before_write();
create trigger dm_group_read_state_before_write before insert or update on public.dm_group_read_state
  for each row execute function public.dm_read_mark_before_write();

alter table public.dm_read_state enable row level security;
create policy dm_read_state_select on public.dm_read_state for select to authenticated using (user_id = auth.uid());
create policy dm_read_state_insert on public.dm_read_state for insert to authenticated
  with check (user_id = auth.uid() and other_user_id <> auth.uid());
create policy dm_read_state_update on public.dm_read_state for update to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid() and other_user_id <> auth.uid());
create policy dm_read_state_delete on public.dm_read_state for delete to authenticated using (user_id = auth.uid());
grant select, insert, update, delete on public.dm_read_state to authenticated;
grant all on public.dm_read_state to service_role;
select halvane_realtime.publish('public.dm_read_state');

alter table public.dm_group_read_state enable row level security;
create policy dm_group_read_state_select on public.dm_group_read_state for select to authenticated using (user_id = auth.uid());
create policy dm_group_read_state_insert on public.dm_group_read_state for insert to authenticated
  with check (user_id = auth.uid() and public.is_dm_group_chat_member(group_chat_id));
create policy dm_group_read_state_update on public.dm_group_read_state for update to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid() and public.is_dm_group_chat_member(group_chat_id));
create policy dm_group_read_state_delete on public.dm_group_read_state for delete to authenticated using (user_id = auth.uid());
grant select, insert, update, delete on public.dm_group_read_state to authenticated;
grant all on public.dm_group_read_state to service_role;

-- ---------------------------------------------------------------------------------------------------------
-- Procedures
-- ---------------------------------------------------------------------------------------------------------

create function public.are_accepted_friends(p_a uuid, p_b uuid) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select exists (select 1 from public.friendships f
                 where f.status = 'accepted'
                   and least(f.requester_id, f.recipient_id) = least(p_a, p_b)
                   and greatest(f.requester_id, f.recipient_id) = greatest(p_a, p_b))
$$;
revoke all on function public.are_accepted_friends(uuid, uuid) from public;

-- Direct messages from p_other to the caller after the caller's read mark (all of them without one).
create function public.dm_unread_from(p_other uuid) returns integer
language sql stable security definer set search_path = public, pg_temp as $$
  select count(*)::integer
  from public.direct_messages m
  where m.recipient_id = auth.uid() and m.sender_id = p_other
    and m.created_at > coalesce((select r.last_read_at from public.dm_read_state r
                                  where r.user_id = auth.uid() and r.other_user_id = p_other), '-infinity'::timestamptz)
$$;
revoke all on function public.dm_unread_from(uuid) from public;

-- One row per user the caller has exchanged a one-to-one message with. Presence and last-seen time follow the
-- public profile rules; another user's e-mail address is never answered.
create function public.get_my_dm_conversations()
returns table (auth_id uuid, username text, display_name text, avatar_url text, email text, presence text,
               status_message text, last_seen timestamptz, is_friend boolean, latest_message_at timestamptz,
               unread_count integer)
language sql stable security definer set search_path = public, pg_temp as $$
  with partners as (
    select case when m.sender_id = auth.uid() then m.recipient_id else m.sender_id end as other_id,
           max(m.created_at) as latest
    from public.direct_messages m
    where m.recipient_id is not null and auth.uid() in (m.sender_id, m.recipient_id) and m.sender_id <> m.recipient_id
    group by 1
  )
  select u.auth_id, u.username, u.display_name, u.avatar_url, null::text,
         case when u.presence = 'invisible' then null else u.presence end,
         u.status_message,
         case when u.presence = 'invisible' then null else u.last_seen end,
         public.are_accepted_friends(auth.uid(), p.other_id),
         p.latest,
         public.dm_unread_from(p.other_id)
  from partners p join public.users u on u.auth_id = p.other_id
  order by p.latest desc
$$;
revoke all on function public.get_my_dm_conversations() from public;
grant execute on function public.get_my_dm_conversations() to authenticated;

create function public.get_dm_unread_counts()
returns table (other_user_id uuid, unread_count integer)
language sql stable security definer set search_path = public, pg_temp as $$
  select m.sender_id, count(*)::integer
  from public.direct_messages m
  left join public.dm_read_state r on r.user_id = auth.uid() and r.other_user_id = m.sender_id
  where m.recipient_id = auth.uid() and m.sender_id <> auth.uid()
    and m.created_at > coalesce(r.last_read_at, '-infinity'::timestamptz)
  group by m.sender_id
$$;
revoke all on function public.get_dm_unread_counts() from public;
grant execute on function public.get_dm_unread_counts() to authenticated;

create function public.get_my_dm_group_chats()
returns table (group_chat_id bigint, name text, created_at timestamptz, latest_message_at timestamptz,
               unread_count integer, member_count integer)
language sql stable security definer set search_path = public, pg_temp as $$
  select g.id, g.name, g.created_at,
         (select max(m.created_at) from public.direct_messages m where m.group_chat_id = g.id
            and not public.has_blocked(auth.uid(), m.sender_id)),
         (select count(*)::integer from public.direct_messages m
           where m.group_chat_id = g.id and m.sender_id <> auth.uid()
             and not public.has_blocked(auth.uid(), m.sender_id)
             and m.created_at > coalesce((select r.last_read_at from public.dm_group_read_state r
                                           where r.user_id = auth.uid() and r.group_chat_id = g.id), '-infinity'::timestamptz)),
         (select count(*)::integer from public.dm_group_chat_members x where x.group_chat_id = g.id)
  from public.dm_group_chat_members me join public.dm_group_chats g on g.id = me.group_chat_id
  where me.user_id = auth.uid()
  order by g.created_at desc
$$;
revoke all on function public.get_my_dm_group_chats() from public;
grant execute on function public.get_my_dm_group_chats() to authenticated;

-- The creator and one to seven distinct accepted friends. Without a name the group is named after its
-- members' display names (username when unset), creator first, joined by ", ".
create function public.create_dm_group_chat(p_member_ids uuid[], p_name text default null)
returns table (id bigint, name text, created_at timestamptz)
language plpgsql security definer set search_path = public, pg_temp as $$
#variable_conflict use_column
declare
  me uuid := auth.uid();
  members uuid[];
  chosen_name text := nullif(btrim(coalesce(p_name, '')), '');
  g public.dm_group_chats;
  friend uuid;
begin
  if me is null then
    raise exception 'Not signed in.' using errcode = '42501';
  end if;
  if p_member_ids is null or cardinality(p_member_ids) > 7 or cardinality(p_member_ids) < 1 then
    raise exception 'Choose one to seven friends.' using errcode = '22023';
  end if;
  select array_agg(distinct x) into members from unnest(p_member_ids) x where x is not null;
  if coalesce(cardinality(members), 0) <> cardinality(p_member_ids) or me = any(members) then
    raise exception 'Each member must be a different friend.' using errcode = '22023';
  end if;
  if chosen_name is not null and length(chosen_name) > 80 then
    raise exception 'The group name is longer than 80 characters.' using errcode = '22023';
  end if;
  foreach friend in array members loop
    if not public.are_accepted_friends(me, friend) then
      raise exception 'Only friends can be put into a group chat.' using errcode = '42501';
    end if;
  end loop;
  if chosen_name is null then
    select left(string_agg(coalesce(nullif(btrim(u.display_name), ''), u.username, 'user'), ', '
                           order by (u.auth_id <> me), lower(coalesce(nullif(btrim(u.display_name), ''), u.username, ''))), 1000)
      into chosen_name
      from public.users u where u.auth_id = me or u.auth_id = any(members);
  end if;
  insert into public.dm_group_chats (name, created_by) values (coalesce(chosen_name, 'Group chat'), me) returning * into g;
  insert into public.dm_group_chat_members (group_chat_id, user_id)
    select g.id, x from unnest(array_prepend(me, members)) x;
  return query select g.id, g.name, g.created_at;
end $$;
revoke all on function public.create_dm_group_chat(uuid[], text) from public;
grant execute on function public.create_dm_group_chat(uuid[], text) to authenticated;

create function public.send_dm_group_message(p_group_chat_id bigint, p_plaintext text)
returns public.direct_messages
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  body text := btrim(coalesce(p_plaintext, ''));
  stored public.direct_messages;
begin
  if auth.uid() is null or not public.is_dm_group_chat_member(p_group_chat_id) then
    raise exception 'You are not a member of this group chat.' using errcode = '42501';
  end if;
  if body = '' then
    raise exception 'The message is empty.' using errcode = '22023';
  end if;
  if length(body) > 4000 then
    raise exception 'The message is longer than 4000 characters.' using errcode = '22023';
  end if;
  insert into public.direct_messages (sender_id, recipient_id, group_chat_id, ciphertext, mls_message_type, mls_message)
  values (auth.uid(), null, p_group_chat_id, '[group]', 'group_plaintext', jsonb_build_object('plaintext', body))
  returning * into stored;
  return stored;
end $$;
revoke all on function public.send_dm_group_message(bigint, text) from public;
grant execute on function public.send_dm_group_message(bigint, text) to authenticated;

-- One page of a group chat: the newest p_limit rows older than p_before, newest first; members only.
create function public.get_dm_group_message_history(
  p_group_chat_id bigint,
  p_limit integer default 50,
  p_before timestamptz default null
) returns setof public.direct_messages
language plpgsql stable security definer set search_path = public, pg_temp as $$
begin
  if auth.uid() is null or not public.is_dm_group_chat_member(p_group_chat_id) then
    raise exception 'You are not a member of this group chat.' using errcode = '42501';
  end if;
  return query
    select m.* from public.direct_messages m
    where m.group_chat_id = p_group_chat_id
      and not public.has_blocked(auth.uid(), m.sender_id)
      and (p_before is null or m.created_at < p_before)
    order by m.created_at desc, m.id desc
    limit greatest(1, least(coalesce(p_limit, 50), 200));
end $$;
revoke all on function public.get_dm_group_message_history(bigint, integer, timestamptz) from public;
grant execute on function public.get_dm_group_message_history(bigint, integer, timestamptz) to authenticated;
