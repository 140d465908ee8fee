-- Who may join a voice room: the rule the livekit-token function applies (as the caller). A one-to-one
-- call room is "dm-" + the two user ids in ascending order joined by "-"; its two users may join it. The
-- channels feature replaces this function to add voice channel rooms (a channel id) for members with
-- access to the channel.
create or replace function public.can_join_voice_room(p_room text) returns boolean
language plpgsql stable security definer set search_path = pg_catalog, public as $$
declare
  me uuid := auth.uid();
  a text;
  b text;
begin
  if me is null or p_room is null then
    return false;
  end if;
  if p_room like 'dm-%' then
    if length(p_room) <> 3 + 36 + 1 + 36 or substr(p_room, 40, 1) <> '-' then
      return false;
    end if;
    a := substr(p_room, 4, 36);
    b := substr(p_room, 41, 36);
    if a !~ '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'
       or b !~ '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'
       or a collate "C" >= b collate "C" or me::text not in (a, b) then
      return false;
    end if;
    return exists (select 1 from public.users u where u.auth_id = (case when me::text = a then b else a end)::uuid);
  end if;
  return false;
end $$;
revoke all on function public.can_join_voice_room(text) from public;
grant execute on function public.can_join_voice_room(text) to authenticated, service_role;
