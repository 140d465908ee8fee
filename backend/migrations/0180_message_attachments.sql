-- Encrypted message attachments: reservations before upload, links to the sent message, release of files whose
-- message never came, expiry of forgotten reservations, and the storage rules of "message-attachments".

create table public.message_attachments (
  id text primary key
    check (id ~ '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' or id ~ '^[0-9]{10,16}-[0-9a-z]{10}$'),
  uploader_id uuid not null references auth.users (id) on delete cascade,
  storage_bucket text not null default 'message-attachments' check (storage_bucket = 'message-attachments'),
  storage_path text not null unique,
  context text not null check (context in ('channel', 'dm')),
  server_id bigint references public.servers (id) on delete cascade,
  channel_id bigint references public.channels (id) on delete cascade,
  recipient_id uuid references auth.users (id) on delete cascade,
  file_name text not null check (char_length(file_name) between 1 and 255),
  mime_type text not null check (char_length(mime_type) between 1 and 255),
  size_bytes bigint not null check (size_bytes >= 0),
  status text not null default 'reserved' check (status in ('reserved', 'finalised', 'released', 'expired', 'deleted')),
  channel_message_id bigint references public.messages (id) on delete set null,
  direct_message_id bigint references public.direct_messages (id) on delete set null,
  reserved_at timestamptz not null default now(),
  finalised_at timestamptz,
  check (storage_path = uploader_id::text || '/' || id),
  check ((context = 'channel' and channel_id is not null and server_id is not null and recipient_id is null)
      or (context = 'dm' and recipient_id is not null and channel_id is null and server_id is null))
);
create index message_attachments_pending_idx on public.message_attachments (reserved_at) where status = 'reserved';
create index message_attachments_uploader_idx on public.message_attachments (uploader_id) where status = 'reserved';
create index message_attachments_channel_message_idx on public.message_attachments (channel_message_id)
  where channel_message_id is not null;
create index message_attachments_direct_message_idx on public.message_attachments (direct_message_id)
  where direct_message_id is not null;
alter table public.message_attachments enable row level security;

-- The uploader reads its rows; moderators read the rows of channel messages they may delete.
create policy message_attachments_select on public.message_attachments for select to authenticated
  using (uploader_id = auth.uid()
         or (context = 'channel' and public.user_can_manage_messages(server_id)));
grant select on public.message_attachments to authenticated;
grant all on public.message_attachments to service_role;

-- How long a reservation waits for its message, and how many a user may hold at once.
create function public.message_attachment_reservation_ttl() returns interval
language sql immutable set search_path = '' as $$ select interval '24 hours' $$;
create function public.message_attachment_pending_quota() returns integer
language sql immutable set search_path = '' as $$ select 20 $$;

-- Upload limit of an account tier (bytes); empty or unknown counts as bronze.
create function public.account_tier_upload_limit(p_tier text) returns bigint
language sql immutable set search_path = '' as $$
  select case lower(coalesce(p_tier, ''))
           when 'silver' then 104857600 when 'gold' then 524288000 when 'platinum' then 1073741824
           else 26214400 end::bigint
$$;

-- Reservations older than their time lose their objects and stop counting against the quota.
create function public.expire_message_attachment_reservations() returns integer
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  n integer;
begin
  with gone as (
    update public.message_attachments a set status = 'expired'
     where a.id in (select x.id from public.message_attachments x
                     where x.status = 'reserved' and x.reserved_at < now() - public.message_attachment_reservation_ttl()
                     order by x.reserved_at limit 500
                     for update skip locked)
    returning a.storage_path)
  delete from storage.objects o using gone
   where o.bucket_id = 'message-attachments' and o.name = gone.storage_path;
  get diagnostics n = row_count;
  return n;
end $$;
revoke all on function public.expire_message_attachment_reservations() from public;
grant execute on function public.expire_message_attachment_reservations() to service_role;

create function public.reserve_message_attachment_upload(
  p_attachment_id text, p_context text, p_server_id bigint, p_channel_id bigint, p_recipient_id uuid,
  p_storage_path text, p_file_name text, p_mime_type text, p_size_bytes bigint) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := auth.uid();
  v_limit bigint;
  v_type text;
begin
  if me is null then
    raise exception 'Not signed in.' using errcode = '42501';
  end if;
  perform public.expire_message_attachment_reservations();
  if p_attachment_id is null or p_storage_path is distinct from me::text || '/' || p_attachment_id
     or not (p_attachment_id ~ '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'
             or p_attachment_id ~ '^[0-9]{10,16}-[0-9a-z]{10}$') then
    raise exception 'Attachments are stored under your own folder with a valid id.' using errcode = '22023';
  end if;
  if p_size_bytes is null or p_size_bytes < 0 then
    raise exception 'Attachment size is invalid.' using errcode = '22023';
  end if;

  -- A key tier counts until it lapses, whether or not its clean-up has run yet.
  select public.account_tier_upload_limit(case when u.tier_expires_at <= now() then null else u.tier end)
    into v_limit from public.users u where u.auth_id = me;
  v_limit := coalesce(v_limit, public.account_tier_upload_limit(null));
  if p_context = 'channel' then
    if p_server_id is null or p_channel_id is null or p_recipient_id is not null
       or not public.channel_belongs_to_server(p_channel_id, p_server_id) or not public.can_access_channel(p_channel_id) then
      raise exception 'You cannot send files in this channel.' using errcode = '42501';
    end if;
    v_type := public.server_billed_type(p_server_id);
    v_limit := greatest(v_limit, public.server_type_upload_limit(v_type));
  elsif p_context = 'dm' then
    if p_recipient_id is null or p_server_id is not null or p_channel_id is not null or p_recipient_id = me
       or not exists (select 1 from auth.users u where u.id = p_recipient_id)
       or public.dm_write_blocked(me, p_recipient_id) then
      raise exception 'You cannot send files to this user.' using errcode = '42501';
    end if;
  else
    raise exception 'Unknown attachment context.' using errcode = '22023';
  end if;
  if p_size_bytes > v_limit then
    raise exception 'Attachment is over the upload limit.' using errcode = '22023';
  end if;

  -- One reservation at a time per user, so the quota cannot be raced past.
  perform pg_advisory_xact_lock(hashtext('message_attachments'), hashtext(me::text));
  if (select count(*) from public.message_attachments a where a.uploader_id = me and a.status = 'reserved')
     >= public.message_attachment_pending_quota() then
    raise exception 'Too many attachments are waiting to be sent. Try again later.' using errcode = '53400';
  end if;

  insert into public.message_attachments (id, uploader_id, storage_path, context, server_id, channel_id, recipient_id,
                                          file_name, mime_type, size_bytes)
  values (p_attachment_id, me, p_storage_path, p_context,
          case when p_context = 'channel' then p_server_id end, case when p_context = 'channel' then p_channel_id end,
          case when p_context = 'dm' then p_recipient_id end,
          left(coalesce(nullif(btrim(p_file_name), ''), 'attachment'), 255),
          left(coalesce(nullif(btrim(p_mime_type), ''), 'application/octet-stream'), 255),
          p_size_bytes);
exception
  when unique_violation then
    raise exception 'This attachment was already reserved.' using errcode = '23505';
end $$;

create function public.finalize_message_attachments(p_attachment_ids text[], p_context text, p_message_id bigint)
returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := auth.uid();
  v_channel bigint;
  v_recipient uuid;
  v_count integer;
begin
  if me is null then
    raise exception 'Not signed in.' using errcode = '42501';
  end if;
  if p_attachment_ids is null or cardinality(p_attachment_ids) = 0 then
    return;
  end if;
  if cardinality(p_attachment_ids) > public.message_attachment_pending_quota() then
    raise exception 'Too many attachments.' using errcode = '22023';
  end if;
  if p_context = 'channel' then
    select m.channel_id into v_channel from public.messages m where m.id = p_message_id and m.sender_id = me;
    if v_channel is null then
      raise exception 'Message not found.' using errcode = 'P0002';
    end if;
    update public.message_attachments a
       set status = 'finalised', channel_message_id = p_message_id, finalised_at = now()
     where a.id = any (p_attachment_ids) and a.uploader_id = me and a.status = 'reserved'
       and a.context = 'channel' and a.channel_id = v_channel;
  elsif p_context = 'dm' then
    select d.recipient_id into v_recipient from public.direct_messages d
     where d.id = p_message_id and d.sender_id = me and d.recipient_id is not null;
    if v_recipient is null then
      raise exception 'Message not found.' using errcode = 'P0002';
    end if;
    update public.message_attachments a
       set status = 'finalised', direct_message_id = p_message_id, finalised_at = now()
     where a.id = any (p_attachment_ids) and a.uploader_id = me and a.status = 'reserved'
       and a.context = 'dm' and a.recipient_id = v_recipient;
  else
    raise exception 'Unknown attachment context.' using errcode = '22023';
  end if;
  get diagnostics v_count = row_count;
  if v_count <> (select count(distinct x) from unnest(p_attachment_ids) x) then
    raise exception 'Some attachments are not reserved for this message.' using errcode = '22023';
  end if;
end $$;

create function public.release_message_attachments(p_attachment_ids text[]) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
begin
  if auth.uid() is null then
    raise exception 'Not signed in.' using errcode = '42501';
  end if;
  if p_attachment_ids is null or cardinality(p_attachment_ids) = 0 then
    return;
  end if;
  with gone as (
    update public.message_attachments a set status = 'released'
     where a.id = any (p_attachment_ids[1:100]) and a.uploader_id = auth.uid() and a.status = 'reserved'
    returning a.storage_path)
  delete from storage.objects o using gone
   where o.bucket_id = 'message-attachments' and o.name = gone.storage_path;
end $$;

revoke all on function public.reserve_message_attachment_upload(text, text, bigint, bigint, uuid, text, text, text, bigint),
  public.finalize_message_attachments(text[], text, bigint), public.release_message_attachments(text[]) from public;
grant execute on function public.reserve_message_attachment_upload(text, text, bigint, bigint, uuid, text, text, text, bigint),
  public.finalize_message_attachments(text[], text, bigint), public.release_message_attachments(text[])
  to authenticated;

-- A deleted message takes its files with it.
create function public.messages_drop_attachments() returns trigger
language plpgsql security definer set search_path = public, pg_temp as $$
begin
  with gone as (
    update public.message_attachments a set status = 'deleted'
     where a.status <> 'deleted'
       and ((tg_table_name = 'messages' and a.channel_message_id = old.id)
         or (tg_table_name = 'direct_messages' and a.direct_message_id = old.id))
    returning a.storage_path)
  delete from storage.objects o using gone
   where o.bucket_id = 'message-attachments' and o.name = gone.storage_path;
  return old;
end $$;
create trigger messages_drop_attachments before delete on public.messages
  for each row execute function public.messages_drop_attachments();
create trigger direct_messages_drop_attachments before delete on public.direct_messages
  for each row execute function public.messages_drop_attachments();

-- ---------------------------------------------------------------------------------------------------------
-- Storage rules
-- ---------------------------------------------------------------------------------------------------------
-- The uploader writes only the path of a live reservation.
create or replace function storage.can_write_attachment(p_name text) returns boolean
language sql stable security definer set search_path = pg_catalog as $$
  select auth.uid() is not null and exists (
    select 1 from public.message_attachments a
     where a.storage_path = p_name and a.uploader_id = auth.uid() and a.status = 'reserved'
       and a.reserved_at >= now() - public.message_attachment_reservation_ttl())
$$;

-- Conversation members read: channel members with access, or the one-to-one partner.
create or replace function storage.can_read_attachment(p_name text) returns boolean
language sql stable security definer set search_path = pg_catalog as $$
  select auth.uid() is not null and exists (
    select 1 from public.message_attachments a
     where a.storage_path = p_name and a.status in ('reserved', 'finalised')
       and ((a.context = 'channel' and public.can_access_channel(a.channel_id))
         or (a.context = 'dm' and a.recipient_id = auth.uid())))
$$;

-- Moderators who may delete the channel message remove its files.
create or replace function storage.can_delete_attachment(p_name text) returns boolean
language sql stable security definer set search_path = pg_catalog as $$
  select auth.uid() is not null and exists (
    select 1 from public.message_attachments a
     where a.storage_path = p_name and a.context = 'channel' and a.status in ('reserved', 'finalised')
       and public.user_can_manage_messages(a.server_id))
$$;
