-- Hardening of the local Backend: live sessions, per-link sign-up passwords, server-numbered ids, channel
-- helpers that answer only for channels the caller may see.

-- ---------------------------------------------------------------------------------------------------------
-- Sessions: the server refuses access tokens whose session has ended (sign-out, password change, a stolen
-- refresh token). Called first in every request's transaction; raises PT401 (HTTP 401).
-- ---------------------------------------------------------------------------------------------------------
create or replace function auth.require_live_session(p_role text, p_session text) returns boolean
language plpgsql stable security definer set search_path = auth, pg_temp as $$
begin
  if p_role = 'authenticated'
     and not exists (select 1 from auth.sessions s where s.id::text = coalesce(p_session, '')) then
    raise exception 'Session from session_id claim in JWT does not exist' using errcode = 'PT401';
  end if;
  return true;
end $$;
grant usage on schema auth to anon, authenticated, service_role;
grant execute on function auth.require_live_session(text, text) to anon, authenticated, service_role;

-- ---------------------------------------------------------------------------------------------------------
-- Sign-up links carry the password of the sign-up that sent them: confirming a link sets that password,
-- so whoever signed up first with someone else's address cannot choose the password that works later.
-- ---------------------------------------------------------------------------------------------------------
alter table auth.one_time_tokens add column if not exists password_hash text;

-- ---------------------------------------------------------------------------------------------------------
-- Rows the Backend numbers: clients cannot choose (and so squat) their ids.
-- ---------------------------------------------------------------------------------------------------------
do $$
declare
  t text;
begin
  foreach t in array array['public.user_devices', 'public.mls_key_packages', 'public.channels', 'public.mls_groups',
                           'public.mls_channel_state_snapshots', 'public.channel_key_epochs', 'public.messages'] loop
    if to_regclass(t) is not null and exists (
         select 1 from pg_attribute where attrelid = t::regclass and attname = 'id' and attidentity = 'd') then
      execute format('alter table %s alter column id set generated always', t);
    end if;
  end loop;
end $$;

-- ---------------------------------------------------------------------------------------------------------
-- Channel helpers answer only for channels the caller may see (members of the channel's server).
-- ---------------------------------------------------------------------------------------------------------
create or replace function public.channel_belongs_to_server(p_channel_id bigint, p_server_id bigint) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select exists (select 1 from public.channels c where c.id = p_channel_id and c.server_id = p_server_id)
     and (auth.role() = 'service_role' or public.is_server_member(p_server_id))
$$;

create or replace function public.channel_server_id(p_channel_id bigint) returns bigint
language sql stable security definer set search_path = public, pg_temp as $$
  select c.server_id from public.channels c
   where c.id = p_channel_id and (auth.role() = 'service_role' or public.is_server_member(c.server_id))
$$;
