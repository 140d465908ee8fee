-- The live-session check runs in every request of a signed-in user: only the authenticated role is checked,
-- and the session is found through its key (a claim that is not the text of an id names no session).
create or replace function auth.require_live_session(p_role text, p_session text) returns boolean
language plpgsql stable security definer set search_path = auth, pg_temp as $$
begin
  if p_role is distinct from 'authenticated' then
    return true;
  end if;
  if p_session is null
     or p_session !~ '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'
     or not exists (select 1 from auth.sessions s where s.id = p_session::uuid) then
    raise exception 'Session from session_id claim in JWT does not exist' using errcode = 'PT401';
  end if;
  return true;
end $$;
