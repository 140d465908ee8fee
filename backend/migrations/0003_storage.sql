-- Storage: buckets, object metadata and the policies that decide every storage operation.
-- The local server keeps object bytes under its data directory and their rows in storage.objects; each
-- operation runs as the caller (role and JWT claims set), so the row-level-security policies below decide,
-- as they do on a hosted project (where the storage schema already exists and only the buckets, helper
-- rules and policies of this file apply).
do $$
begin
  if to_regclass('storage.objects') is null then
    create schema if not exists storage;
    create table storage.buckets (
      id text primary key check (id ~ '^[a-z0-9][a-z0-9_-]{0,62}$'),
      name text not null unique,
      owner uuid,
      public boolean not null default false,
      file_size_limit bigint,
      allowed_mime_types text[],
      created_at timestamptz not null default now(),
      updated_at timestamptz not null default now()
    );
    create table storage.objects (
      id uuid primary key default gen_random_uuid(),
      bucket_id text not null references storage.buckets (id),
      name text not null,
      owner uuid,
      owner_id text,
      version text not null,  -- the file holding the current bytes: <data dir>/storage/<bucket>/<version>
      metadata jsonb,
      user_metadata jsonb,
      path_tokens text[] generated always as (string_to_array(name, '/')) stored,
      created_at timestamptz not null default now(),
      updated_at timestamptz not null default now(),
      last_accessed_at timestamptz not null default now(),
      unique (bucket_id, name)
    );
    create index objects_bucket_name_prefix on storage.objects (bucket_id, name text_pattern_ops);
    alter table storage.buckets enable row level security;
    alter table storage.objects enable row level security;
    grant usage on schema storage to anon, authenticated, service_role;
    grant select on storage.buckets to anon, authenticated;
    grant all on storage.buckets, storage.objects to service_role;
    grant select, insert, update, delete on storage.objects to anon, authenticated;

    -- Path helpers with the names and results hosted policies use.
    create function storage.foldername(name text) returns text[]
    language sql immutable as $f$ select (string_to_array(name, '/'))[1:greatest(array_length(string_to_array(name, '/'), 1) - 1, 0)] $f$;
    create function storage.filename(name text) returns text
    language sql immutable as $f$ select (string_to_array(name, '/'))[array_length(string_to_array(name, '/'), 1)] $f$;
    create function storage.extension(name text) returns text
    language sql immutable as $f$ select case when storage.filename(name) like '%.%'
                                                 then reverse(split_part(reverse(storage.filename(name)), '.', 1)) else '' end $f$;
    grant execute on function storage.foldername(text), storage.filename(text), storage.extension(text)
      to anon, authenticated, service_role;
  end if;
end $$;

-- Bucket metadata is public.
drop policy if exists buckets_read on storage.buckets;
create policy buckets_read on storage.buckets for select to anon, authenticated using (true);

-- Size limits allow the largest object the client may send: 8 MiB backgrounds in the image buckets, and a
-- 1 GiB attachment plus its 16-byte authentication tag.
insert into storage.buckets (id, name, public, file_size_limit, allowed_mime_types) values
  ('avatars', 'avatars', true, 8388608, array['image/png', 'image/webp', 'image/jpeg']),
  ('server-icons', 'server-icons', true, 8388608, array['image/*']),
  ('message-attachments', 'message-attachments', false, 1073741840, array['application/octet-stream'])
on conflict (id) do update set public = excluded.public, file_size_limit = excluded.file_size_limit,
                               allowed_mime_types = excluded.allowed_mime_types;

-- Rules that later features complete. Each is replaced (create or replace) by the migration that brings
-- the tables it needs; until then it grants nothing beyond what the policies below already allow.

-- May the caller write the appearance files of this server ("server-icons" objects under the server id)?
-- The servers feature defines it: owners and admins of the server.
create or replace function storage.can_write_server_asset(p_server_id text) returns boolean
language sql stable security definer set search_path = pg_catalog as $$ select false $$;

-- May the caller write this attachment object (name = uploader id/attachment id)? By default the uploader
-- writes under its own id; the attachments feature adds the reservation check.
create or replace function storage.can_write_attachment(p_name text) returns boolean
language sql stable security definer set search_path = pg_catalog as $$
  select auth.uid() is not null and split_part(p_name, '/', 1) = auth.uid()::text and p_name like '%/%' $$;

-- May the caller read this attachment object besides its uploader? Conversation and channel members with
-- access, once the messaging features define it.
create or replace function storage.can_read_attachment(p_name text) returns boolean
language sql stable security definer set search_path = pg_catalog as $$ select false $$;

-- May the caller remove this attachment object besides its uploader? Moderators allowed to delete the
-- channel message it belongs to, once the channels feature defines it.
create or replace function storage.can_delete_attachment(p_name text) returns boolean
language sql stable security definer set search_path = pg_catalog as $$ select false $$;

revoke all on function storage.can_write_server_asset(text), storage.can_write_attachment(text),
  storage.can_read_attachment(text), storage.can_delete_attachment(text) from public;
grant execute on function storage.can_write_server_asset(text), storage.can_write_attachment(text),
  storage.can_read_attachment(text), storage.can_delete_attachment(text) to anon, authenticated, service_role;

-- Is `name` one of the caller's own paths in "avatars"? Avatars: <uid>-<ms>.<ext>; banners:
-- banners/<uid>-<ms>.<ext>; backgrounds and anything else of the user: <uid>/...
create or replace function storage.is_own_avatar_path(p_name text) returns boolean
language sql stable set search_path = pg_catalog as $$
  select auth.uid() is not null and (
    (p_name not like '%/%' and starts_with(p_name, auth.uid()::text || '-'))
    or starts_with(p_name, 'banners/' || auth.uid()::text || '-') and p_name not like 'banners/%/%'
    or starts_with(p_name, auth.uid()::text || '/'))
$$;
grant execute on function storage.is_own_avatar_path(text) to anon, authenticated, service_role;

drop policy if exists public_buckets_read on storage.objects;
create policy public_buckets_read on storage.objects for select to anon, authenticated
  using (bucket_id in ('avatars', 'server-icons'));

drop policy if exists avatars_insert on storage.objects;
create policy avatars_insert on storage.objects for insert to authenticated
  with check (bucket_id = 'avatars' and storage.is_own_avatar_path(name));
drop policy if exists avatars_update on storage.objects;
create policy avatars_update on storage.objects for update to authenticated
  using (bucket_id = 'avatars' and storage.is_own_avatar_path(name))
  with check (bucket_id = 'avatars' and storage.is_own_avatar_path(name));
drop policy if exists avatars_delete on storage.objects;
create policy avatars_delete on storage.objects for delete to authenticated
  using (bucket_id = 'avatars' and storage.is_own_avatar_path(name));

drop policy if exists server_icons_insert on storage.objects;
create policy server_icons_insert on storage.objects for insert to authenticated
  with check (bucket_id = 'server-icons' and name like '%/%' and storage.can_write_server_asset(split_part(name, '/', 1)));
drop policy if exists server_icons_update on storage.objects;
create policy server_icons_update on storage.objects for update to authenticated
  using (bucket_id = 'server-icons' and storage.can_write_server_asset(split_part(name, '/', 1)))
  with check (bucket_id = 'server-icons' and name like '%/%' and storage.can_write_server_asset(split_part(name, '/', 1)));
drop policy if exists server_icons_delete on storage.objects;
create policy server_icons_delete on storage.objects for delete to authenticated
  using (bucket_id = 'server-icons' and storage.can_write_server_asset(split_part(name, '/', 1)));

-- Attachments are never overwritten: no update policy.
drop policy if exists attachments_insert on storage.objects;
create policy attachments_insert on storage.objects for insert to authenticated
  with check (bucket_id = 'message-attachments' and storage.can_write_attachment(name));
drop policy if exists attachments_read on storage.objects;
create policy attachments_read on storage.objects for select to authenticated
  using (bucket_id = 'message-attachments'
         and (split_part(name, '/', 1) = auth.uid()::text or storage.can_read_attachment(name)));
drop policy if exists attachments_delete on storage.objects;
create policy attachments_delete on storage.objects for delete to authenticated
  using (bucket_id = 'message-attachments'
         and (split_part(name, '/', 1) = auth.uid()::text or storage.can_delete_attachment(name)));
