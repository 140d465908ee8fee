-- Channel messaging: history pages, per-user read marks and unread counts.
-- Message rows, their access rules (members with channel access read and write as themselves; senders and
-- moderators delete) and their realtime publication come with the channels migration.

-- ---------------------------------------------------------------------------------------------------------
-- History: the newest p_limit root rows older than p_before, plus every event row whose root is among them.
-- Events never count against the limit. Newest first.
-- ---------------------------------------------------------------------------------------------------------
create function public.get_channel_message_history(
  p_channel_id bigint,
  p_limit integer default 50,
  p_before timestamptz default null
) returns setof public.messages
language plpgsql stable security definer set search_path = public, pg_temp as $$
begin
  if auth.uid() is null or not public.can_access_channel(p_channel_id) then
    raise exception 'Channel not accessible.' using errcode = '42501';
  end if;
  return query
  with roots as (
    select m.*
    from public.messages m
    where m.channel_id = p_channel_id
      and m.mls_message_type is distinct from 'sidechain_event'
      and coalesce(m.msg_packet -> 'unencrypted' ->> 'packet_type', '') <> 'sidechain_event'
      and (p_before is null or m.created_at < p_before)
    order by m.created_at desc, m.id desc
    limit greatest(1, least(coalesce(p_limit, 50), 200))
  ), events as (
    select e.*
    from public.messages e
    where e.channel_id = p_channel_id
      and e.mls_message_type = 'sidechain_event'
      and (e.msg_packet -> 'sidechain_event' ->> 'root_message_id') in (select r.id::text from roots r)
  )
  select * from (select * from roots union all select * from events) page
  order by page.created_at desc, page.id desc;
end $$;

-- ---------------------------------------------------------------------------------------------------------
-- Read marks: one row per user and channel, written by the user's devices with upsert on (user_id, channel_id).
-- ---------------------------------------------------------------------------------------------------------
create table public.channel_read_state (
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  channel_id bigint not null references public.channels (id) on delete cascade,
  last_read_at timestamptz not null default now(),
  primary key (user_id, channel_id)
);
alter table public.channel_read_state enable row level security;
create policy channel_read_state_select on public.channel_read_state for select to authenticated
  using (user_id = auth.uid());
create policy channel_read_state_insert on public.channel_read_state for insert to authenticated
  with check (user_id = auth.uid() and public.can_access_channel(channel_id));
create policy channel_read_state_update on public.channel_read_state for update to authenticated
  using (user_id = auth.uid())
  with check (user_id = auth.uid() and public.can_access_channel(channel_id));
create policy channel_read_state_delete on public.channel_read_state for delete to authenticated
  using (user_id = auth.uid());
grant select, insert, update, delete on public.channel_read_state to authenticated;

select halvane_realtime.publish('public.channel_read_state');

-- ---------------------------------------------------------------------------------------------------------
-- Unread context: every text channel of the caller's servers they may read, with the rows (messages and
-- sidechain events) others wrote after the caller's read mark (all of them without one).
-- ---------------------------------------------------------------------------------------------------------
create function public.get_my_channel_unread_context()
returns table (channel_id bigint, server_id bigint, unread_count integer)
language sql stable security definer set search_path = public, pg_temp as $$
  select c.id, c.server_id,
         (select count(*)::integer
            from public.messages m
           where m.channel_id = c.id
             and m.sender_id <> auth.uid()
             and m.created_at > coalesce(rs.last_read_at, '-infinity'::timestamptz))
  from public.channels c
  join public.server_members sm on sm.server_id = c.server_id and sm.user_id = auth.uid()
  left join public.channel_read_state rs on rs.user_id = auth.uid() and rs.channel_id = c.id
  where c.type = 'text' and public.can_access_channel(c.id)
  order by c.server_id, c.id
$$;

revoke all on function public.get_channel_message_history(bigint, integer, timestamptz),
  public.get_my_channel_unread_context() from public;
grant execute on function public.get_channel_message_history(bigint, integer, timestamptz),
  public.get_my_channel_unread_context() to authenticated, service_role;
