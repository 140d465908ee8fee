-- Direct-message MLS groups across devices: member devices, commits with their Welcomes, the encrypted
-- one-to-one messages, and each user's per-peer conversation privacy.
--
-- Everything here belongs to the pair of users of a group (mls_groups.dm_user_a / dm_user_b): only they
-- read and write it. A writer acts only as themself and only from a device of theirs. A commit must carry
-- the group's next epoch and moves the group's epoch in the same statement, so two devices cannot both
-- advance one epoch: the later one is refused and catches up. A user the recipient has blocked cannot
-- write to them (dm_write_blocked, which reads the friendships table once it exists).

-- ---------------------------------------------------------------------------------------------------------
-- Helpers
-- ---------------------------------------------------------------------------------------------------------

-- The pair of a direct-message group, when the caller is one of its two users.
create function public.my_dm_group_pair(p_mls_group_id bigint, out user_a uuid, out user_b uuid)
language sql stable security definer set search_path = public, pg_temp as $$
  select g.dm_user_a, g.dm_user_b
  from public.mls_groups g
  where g.id = p_mls_group_id and g.conversation_kind = 'dm' and auth.uid() in (g.dm_user_a, g.dm_user_b)
$$;
revoke all on function public.my_dm_group_pair(bigint) from public;
grant execute on function public.my_dm_group_pair(bigint) to authenticated;

create function public.is_my_dm_group(p_mls_group_id bigint) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select exists (select 1 from public.mls_groups g
                 where g.id = p_mls_group_id and g.conversation_kind = 'dm' and auth.uid() in (g.dm_user_a, g.dm_user_b))
$$;
revoke all on function public.is_my_dm_group(bigint) from public;
grant execute on function public.is_my_dm_group(bigint) to authenticated;

-- True when p_device_id is a device row of p_user_id (any state: a member may since have been revoked).
create function public.device_belongs_to(p_device_id bigint, p_user_id uuid) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select exists (select 1 from public.user_devices d where d.id = p_device_id and d.user_id = p_user_id)
$$;
revoke all on function public.device_belongs_to(bigint, uuid) from public;
grant execute on function public.device_belongs_to(bigint, uuid) to authenticated;

-- The caller's own device that may act now (active, no revocation mark).
create function public.is_my_active_device(p_device_id bigint) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select exists (select 1 from public.user_devices d
                 where d.id = p_device_id and d.user_id = auth.uid()
                   and d.is_active and d.revoked_at is null and d.blacklisted_at is null and d.hidden_at is null)
$$;
revoke all on function public.is_my_active_device(bigint) from public;
grant execute on function public.is_my_active_device(bigint) to authenticated;

-- True when p_recipient has blocked p_sender. The friendships table comes with the people migration; until it
-- exists nobody is blocked. A later migration may replace this body with a direct call.
create function public.dm_write_blocked(p_sender uuid, p_recipient uuid) returns boolean
language plpgsql stable security definer set search_path = public, pg_temp as $$
declare
  blocked boolean;
begin
  -- Only a party of the pair learns about a block between them.
  if to_regclass('public.friendships') is null or auth.uid() is null or auth.uid() not in (p_sender, p_recipient) then
    return false;
  end if;
  execute 'select exists (select 1 from public.friendships f
                          where f.requester_id = $1 and f.recipient_id = $2 and f.status = ''blocked'')'
    into blocked using p_recipient, p_sender;
  return coalesce(blocked, false);
end $$;
revoke all on function public.dm_write_blocked(uuid, uuid) from public;
grant execute on function public.dm_write_blocked(uuid, uuid) to authenticated;

-- ---------------------------------------------------------------------------------------------------------
-- Group rows: a direct row is created by a device of one of its two users; its epoch moves only with a commit
-- ---------------------------------------------------------------------------------------------------------
create function public.mls_groups_dm_guard() returns trigger
language plpgsql set search_path = public, pg_temp as $$
begin
  if new.conversation_kind <> 'dm' or current_user not in ('authenticated', 'anon') then
    return new;
  end if;
  if tg_op = 'INSERT' then
    if not public.is_my_active_device(new.creator_device_id) then
      raise exception 'A direct-message group is created from one of your active devices.' using errcode = '42501';
    end if;
    if not new.is_active then
      raise exception 'A new direct-message group is active.' using errcode = '42501';
    end if;
    new.created_at := now();
    new.updated_at := now();
    return new;
  end if;
  if new.creator_device_id is distinct from old.creator_device_id or new.cipher_suite is distinct from old.cipher_suite
     or new.created_at is distinct from old.created_at then
    raise exception 'A direct-message group keeps its creator, suite and time.' using errcode = '42501';
  end if;
  if new.is_active and not old.is_active then
    raise exception 'An inactive direct-message group stays inactive.' using errcode = '42501';
  end if;
  if new.current_epoch is distinct from old.current_epoch
     and coalesce(current_setting('halvane.dm_commit_epoch', true), '') <> new.id::text || ':' || new.current_epoch::text then
    raise exception 'A direct-message group''s epoch moves only with its commits.' using errcode = '42501';
  end if;
  return new;
end $$;
create trigger mls_groups_dm_guard before insert or update on public.mls_groups
  for each row execute function public.mls_groups_dm_guard();

-- ---------------------------------------------------------------------------------------------------------
-- Member devices
-- ---------------------------------------------------------------------------------------------------------
create table public.mls_group_members (
  id bigint generated by default as identity primary key,
  mls_group_id bigint not null references public.mls_groups (id) on delete cascade,
  user_id uuid not null,
  -- No foreign key: a member row outlives a deleted device so that its removal from the group stays visible.
  user_device_id bigint not null,
  leaf_index integer check (leaf_index >= 0),
  credential_identity text check (length(credential_identity) <= 512),
  joined_at_epoch bigint not null default 0 check (joined_at_epoch >= 0),
  membership_status text not null default 'active' check (membership_status in ('active', 'removed')),
  added_by_device_id bigint,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  unique (mls_group_id, user_device_id)
);
create index mls_group_members_device_idx on public.mls_group_members (user_device_id, created_at);
alter table public.mls_group_members enable row level security;

create policy mls_group_members_select on public.mls_group_members for select to authenticated
  using (public.is_my_dm_group(mls_group_id));
create policy mls_group_members_insert on public.mls_group_members for insert to authenticated
  with check (public.is_my_dm_group(mls_group_id));
create policy mls_group_members_update on public.mls_group_members for update to authenticated
  using (public.is_my_dm_group(mls_group_id))
  with check (public.is_my_dm_group(mls_group_id));
grant select, insert, update on public.mls_group_members to authenticated;
grant all on public.mls_group_members to service_role;

-- A member is a device of one of the pair, added by one of the caller's active devices; the device and group of
-- a row never change, and the server stamps its times.
create function public.mls_group_members_guard() returns trigger
language plpgsql set search_path = public, pg_temp as $$
declare
  pair record;
begin
  if current_user not in ('authenticated', 'anon') then
    return new;
  end if;
  if tg_op = 'UPDATE' and (new.mls_group_id is distinct from old.mls_group_id or new.user_device_id is distinct from old.user_device_id
                           or new.user_id is distinct from old.user_id or new.created_at is distinct from old.created_at) then
    raise exception 'A group member row keeps its group, user, device and time.' using errcode = '42501';
  end if;
  select * into pair from public.my_dm_group_pair(new.mls_group_id);
  if pair.user_a is null or new.user_id not in (pair.user_a, pair.user_b)
     or (tg_op = 'INSERT' and not public.device_belongs_to(new.user_device_id, new.user_id)) then
    raise exception 'A group member is a device of one of the conversation''s two users.' using errcode = '42501';
  end if;
  if (tg_op = 'INSERT' or new.added_by_device_id is distinct from old.added_by_device_id)
     and not public.is_my_active_device(new.added_by_device_id) then
    raise exception 'Members are added from one of your active devices.' using errcode = '42501';
  end if;
  if tg_op = 'INSERT' then
    new.created_at := now();
  elsif new.membership_status = 'active' and old.membership_status = 'removed' then
    -- A removed device that is added again becomes a member anew.
    new.created_at := now();
  end if;
  new.updated_at := now();
  return new;
end $$;
create trigger mls_group_members_guard before insert or update on public.mls_group_members
  for each row execute function public.mls_group_members_guard();

-- ---------------------------------------------------------------------------------------------------------
-- Commits: "create" at the group's epoch, then "add" and "remove" each at the next epoch
-- ---------------------------------------------------------------------------------------------------------
create table public.mls_commits (
  id bigint generated by default as identity primary key,
  mls_group_id bigint not null references public.mls_groups (id) on delete cascade,
  epoch bigint not null check (epoch >= 0),
  sender_device_id bigint not null,
  commit_type text not null check (commit_type in ('create', 'add', 'remove')),
  commit_message text check (length(commit_message) <= 1048576),
  welcome_message text check (length(welcome_message) <= 1048576),
  created_at timestamptz not null default now(),
  unique (mls_group_id, epoch)
);
alter table public.mls_commits enable row level security;

create policy mls_commits_select on public.mls_commits for select to authenticated
  using (public.is_my_dm_group(mls_group_id));
create policy mls_commits_insert on public.mls_commits for insert to authenticated
  with check (public.is_my_dm_group(mls_group_id) and public.is_my_active_device(sender_device_id));
grant select, insert on public.mls_commits to authenticated;
grant all on public.mls_commits to service_role;

-- Locks the group row and checks the epoch: a stale commit is refused with 40001 (the caller catches up).
create function public.mls_commits_before_insert() returns trigger
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  g public.mls_groups;
begin
  select * into g from public.mls_groups where id = new.mls_group_id for update;
  if not found or g.conversation_kind <> 'dm' then
    raise exception 'Commits belong to direct-message groups.' using errcode = '42501';
  end if;
  if not g.is_active then
    raise exception 'This direct-message group is no longer active.' using errcode = '42501';
  end if;
  if new.commit_type = 'create' then
    if new.epoch <> g.current_epoch or exists (select 1 from public.mls_commits c where c.mls_group_id = g.id) then
      raise exception 'A group is created once, at its first epoch.' using errcode = '40001';
    end if;
  else
    if new.epoch <> g.current_epoch + 1 then
      raise exception 'Stale commit: the group is at epoch %.', g.current_epoch using errcode = '40001';
    end if;
    if new.commit_message is null or left(btrim(new.commit_message), 1) = '{' then
      raise exception 'A membership commit carries an MLS commit.' using errcode = '22023';
    end if;
    perform set_config('halvane.dm_commit_epoch', g.id::text || ':' || new.epoch::text, true);
    update public.mls_groups set current_epoch = new.epoch, updated_at = now() where id = g.id;
    perform set_config('halvane.dm_commit_epoch', '', true);
  end if;
  new.created_at := now();
  return new;
end $$;
create trigger mls_commits_before_insert before insert on public.mls_commits
  for each row execute function public.mls_commits_before_insert();

-- ---------------------------------------------------------------------------------------------------------
-- Direct messages (one-to-one MLS rows; group-chat rows come with the group chats)
-- ---------------------------------------------------------------------------------------------------------
create table public.direct_messages (
  id bigint generated by default as identity primary key,
  sender_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  recipient_id uuid references auth.users (id) on delete cascade,
  group_chat_id bigint,
  sender_device_id bigint,
  recipient_device_id bigint,
  ciphertext text check (length(ciphertext) <= 1024),
  mls_group_id bigint references public.mls_groups (id) on delete set null,
  mls_epoch bigint,
  mls_message_type text check (length(mls_message_type) <= 64),
  mls_wire_format text check (length(mls_wire_format) <= 64),
  mls_content_type text check (length(mls_content_type) <= 64),
  mls_authenticated_data jsonb check (octet_length(mls_authenticated_data::text) <= 16384),
  mls_message jsonb check (octet_length(mls_message::text) <= 262144),
  created_at timestamptz not null default now(),
  edited_at timestamptz,
  check (recipient_id is not null or group_chat_id is not null)
);
create index direct_messages_pair_idx on public.direct_messages
  (least(sender_id, recipient_id), greatest(sender_id, recipient_id), created_at desc, id desc) where recipient_id is not null;
create index direct_messages_recipient_idx on public.direct_messages (recipient_id, created_at desc);
alter table public.direct_messages enable row level security;

-- A one-to-one row is written by its sender from one of their active devices, into a group of the pair, to a
-- device of the recipient, unless the recipient has blocked the sender.
create function public.direct_message_write_allowed(p_sender uuid, p_recipient uuid, p_sender_device bigint,
                                                    p_recipient_device bigint, p_mls_group_id bigint) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select p_sender = auth.uid()
     and p_recipient is not null and p_recipient <> p_sender
     and public.is_my_active_device(p_sender_device)
     and (p_recipient_device is null or public.device_belongs_to(p_recipient_device, p_recipient))
     and exists (select 1 from public.mls_groups g
                  where g.id = p_mls_group_id and g.conversation_kind = 'dm'
                    and g.dm_user_a = least(p_sender, p_recipient) and g.dm_user_b = greatest(p_sender, p_recipient))
     and not public.dm_write_blocked(p_sender, p_recipient)
$$;
revoke all on function public.direct_message_write_allowed(uuid, uuid, bigint, bigint, bigint) from public;
grant execute on function public.direct_message_write_allowed(uuid, uuid, bigint, bigint, bigint) to authenticated;

create policy direct_messages_select on public.direct_messages for select to authenticated
  using (recipient_id is not null and auth.uid() in (sender_id, recipient_id));
create policy direct_messages_insert on public.direct_messages for insert to authenticated
  with check (group_chat_id is null
              and public.direct_message_write_allowed(sender_id, recipient_id, sender_device_id, recipient_device_id, mls_group_id));
create policy direct_messages_update on public.direct_messages for update to authenticated
  using (sender_id = auth.uid() and group_chat_id is null)
  with check (group_chat_id is null
              and public.direct_message_write_allowed(sender_id, recipient_id, sender_device_id, recipient_device_id, mls_group_id));
create policy direct_messages_delete on public.direct_messages for delete to authenticated
  using (sender_id = auth.uid());
grant select, insert, update, delete on public.direct_messages to authenticated;
grant all on public.direct_messages to service_role;

create function public.direct_messages_before_write() returns trigger
language plpgsql set search_path = public, pg_temp as $$
begin
  if tg_op = 'INSERT' then
    new.created_at := now();
    new.edited_at := null;
    return new;
  end if;
  if new.sender_id is distinct from old.sender_id or new.recipient_id is distinct from old.recipient_id
     or new.group_chat_id is distinct from old.group_chat_id or new.created_at is distinct from old.created_at then
    raise exception 'A message keeps its sender, recipient and time.' using errcode = '42501';
  end if;
  if new.ciphertext is distinct from old.ciphertext or new.mls_message is distinct from old.mls_message then
    new.edited_at := now();
  else
    new.edited_at := old.edited_at;
  end if;
  return new;
end $$;
create trigger direct_messages_before_write before insert or update on public.direct_messages
  for each row execute function public.direct_messages_before_write();

select halvane_realtime.publish('public.direct_messages');

-- One page of a one-to-one conversation: the newest p_limit rows older than p_before, newest first.
create function public.get_dm_message_history(
  p_other_user_id uuid,
  p_limit integer default 50,
  p_before timestamptz default null
) returns setof public.direct_messages
language sql stable security invoker set search_path = public, pg_temp as $$
  select m.*
  from public.direct_messages m
  where m.recipient_id is not null
    and least(m.sender_id, m.recipient_id) = least(auth.uid(), p_other_user_id)
    and greatest(m.sender_id, m.recipient_id) = greatest(auth.uid(), p_other_user_id)
    and (p_before is null or m.created_at < p_before)
  order by m.created_at desc, m.id desc
  limit greatest(1, least(coalesce(p_limit, 50), 200))
$$;
revoke all on function public.get_dm_message_history(uuid, integer, timestamptz) from public;
grant execute on function public.get_dm_message_history(uuid, integer, timestamptz) to authenticated;

-- Active direct-message group memberships of a device, for the device list.
create or replace function public.user_device_active_group_memberships(p_user_device_id bigint) returns integer
language sql stable security definer set search_path = public, pg_temp as $$
  select count(*)::integer
  from public.mls_group_members m join public.mls_groups g on g.id = m.mls_group_id
  where m.user_device_id = p_user_device_id and m.membership_status = 'active' and g.is_active
$$;
revoke all on function public.user_device_active_group_memberships(bigint) from public;

-- ---------------------------------------------------------------------------------------------------------
-- Conversation privacy: forward security per user and peer
-- ---------------------------------------------------------------------------------------------------------
create table public.dm_conversation_privacy (
  user_id uuid not null references auth.users (id) on delete cascade,
  peer_id uuid not null references auth.users (id) on delete cascade,
  forward_encryption boolean not null default false,
  forward_enabled_at timestamptz,
  updated_at timestamptz not null default now(),
  primary key (user_id, peer_id)
);
alter table public.dm_conversation_privacy enable row level security;
create policy dm_conversation_privacy_select_own on public.dm_conversation_privacy for select to authenticated
  using (user_id = auth.uid());
grant select on public.dm_conversation_privacy to authenticated;
grant all on public.dm_conversation_privacy to service_role;

-- When forward security is on, the asking device sees history from the moment it first became a member of one
-- of the pair's groups (now, when it is no member yet). Without a device: from when forward security was
-- switched on. Off: everything.
create function public.dm_history_visible_from(p_peer_id uuid, p_device_id bigint, p_forward boolean,
                                               p_enabled_at timestamptz) returns timestamptz
language sql stable security definer set search_path = public, pg_temp as $$
  select case
    when not p_forward then null
    when p_device_id is null or not public.device_belongs_to(p_device_id, auth.uid()) then p_enabled_at
    else coalesce(
      (select min(m.created_at)
         from public.mls_group_members m join public.mls_groups g on g.id = m.mls_group_id
        where m.user_device_id = p_device_id and g.conversation_kind = 'dm'
          and g.dm_user_a = least(auth.uid(), p_peer_id) and g.dm_user_b = greatest(auth.uid(), p_peer_id)),
      now())
  end
$$;
revoke all on function public.dm_history_visible_from(uuid, bigint, boolean, timestamptz) from public;

create function public.get_dm_conversation_privacy(p_peer_id uuid, p_device_id bigint default null)
returns table (forward_encryption boolean, history_visible_from timestamptz, forward_enabled_at timestamptz)
language plpgsql stable security definer set search_path = public, pg_temp as $$
declare
  p public.dm_conversation_privacy;
begin
  if auth.uid() is null then
    raise exception 'Not signed in.' using errcode = '42501';
  end if;
  select * into p from public.dm_conversation_privacy c where c.user_id = auth.uid() and c.peer_id = p_peer_id;
  return query select coalesce(p.forward_encryption, false),
                      public.dm_history_visible_from(p_peer_id, p_device_id, coalesce(p.forward_encryption, false), p.forward_enabled_at),
                      p.forward_enabled_at;
end $$;

-- p_device_id (optional): the saving device, so that the answered cutoff is that device's.
create function public.set_dm_conversation_privacy(p_peer_id uuid, p_forward_encryption boolean, p_device_id bigint default null)
returns table (forward_encryption boolean, history_visible_from timestamptz, forward_enabled_at timestamptz)
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  p public.dm_conversation_privacy;
begin
  if auth.uid() is null then
    raise exception 'Not signed in.' using errcode = '42501';
  end if;
  if p_peer_id is null or p_peer_id = auth.uid() or not exists (select 1 from auth.users u where u.id = p_peer_id) then
    raise exception 'Unknown conversation partner.' using errcode = '22023';
  end if;
  insert into public.dm_conversation_privacy as c (user_id, peer_id, forward_encryption, forward_enabled_at, updated_at)
  values (auth.uid(), p_peer_id, coalesce(p_forward_encryption, false),
          case when coalesce(p_forward_encryption, false) then now() end, now())
  on conflict (user_id, peer_id) do update
    set forward_encryption = excluded.forward_encryption,
        forward_enabled_at = case when excluded.forward_encryption then coalesce(c.forward_enabled_at, now()) end,
        updated_at = now()
  returning * into p;
  return query select p.forward_encryption,
                      public.dm_history_visible_from(p_peer_id, p_device_id, p.forward_encryption, p.forward_enabled_at),
                      p.forward_enabled_at;
end $$;

revoke all on function public.get_dm_conversation_privacy(uuid, bigint), public.set_dm_conversation_privacy(uuid, boolean, bigint) from public;
grant execute on function public.get_dm_conversation_privacy(uuid, bigint), public.set_dm_conversation_privacy(uuid, boolean, bigint)
  to authenticated;
