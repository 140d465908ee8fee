-- Custom app backgrounds in "avatars": <user id>/backgrounds/<desktop|mobile>-<ms>.<png|webp|jpg>. Only the owner
-- writes under its own folder, only background objects live there, and writing them needs the platinum key tier.

create or replace function storage.is_own_avatar_path(p_name text) returns boolean
language sql stable set search_path = pg_catalog as $$
  select auth.uid() is not null and (
    (p_name not like '%/%' and starts_with(p_name, auth.uid()::text || '-'))
    or starts_with(p_name, 'banners/' || auth.uid()::text || '-') and p_name not like 'banners/%/%'
    or p_name ~ ('^' || auth.uid()::text || '/backgrounds/(desktop|mobile)-[0-9]{1,16}\.(png|webp|jpg)$'))
$$;

-- Does the caller hold the platinum key tier now?
create or replace function public.has_platinum_key_tier() returns boolean
language sql stable security definer set search_path = '' as $$
  select exists (
    select 1 from public.users u
     where u.auth_id = auth.uid()
       and lower(btrim(u.tier)) in ('platinum', 'diamond', 'business_pro'))
$$;
revoke all on function public.has_platinum_key_tier() from public;
grant execute on function public.has_platinum_key_tier() to authenticated, service_role;

-- May the caller write this "avatars" object? Its own avatar or banner; a background only on platinum.
create or replace function storage.may_write_avatar_object(p_name text) returns boolean
language sql stable set search_path = pg_catalog as $$
  select storage.is_own_avatar_path(p_name)
     and (p_name not like '%/backgrounds/%' or public.has_platinum_key_tier())
$$;
grant execute on function storage.may_write_avatar_object(text) to authenticated, service_role;

drop policy if exists avatars_insert on storage.objects;
create policy avatars_insert on storage.objects for insert to authenticated
  with check (bucket_id = 'avatars' and storage.may_write_avatar_object(name));
drop policy if exists avatars_update on storage.objects;
create policy avatars_update on storage.objects for update to authenticated
  using (bucket_id = 'avatars' and storage.is_own_avatar_path(name))
  with check (bucket_id = 'avatars' and storage.may_write_avatar_object(name));
