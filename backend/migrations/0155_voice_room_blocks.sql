-- Voice rooms: a block between the two users of a one-to-one call closes its room to both of them, as it closes
-- their direct messages. Channel rooms stay open to the members with access to that voice channel.
create or replace function public.can_join_voice_room(p_room text) returns boolean
language plpgsql stable security definer set search_path = pg_catalog, public as $$
declare
  me uuid := auth.uid();
  a text;
  b text;
  peer uuid;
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
    peer := (case when me::text = a then b else a end)::uuid;
    return exists (select 1 from public.users u where u.auth_id = peer)
       and not exists (select 1 from public.friendships f
                        where f.status = 'blocked'
                          and ((f.requester_id = me and f.recipient_id = peer)
                            or (f.requester_id = peer and f.recipient_id = me)));
  end if;
  if p_room ~ '^[1-9][0-9]{0,17}$' then
    return exists (select 1 from public.channels c where c.id = p_room::bigint and c.type = 'voice')
       and public.can_access_channel(p_room::bigint);
  end if;
  return false;
end $$;
revoke all on function public.can_join_voice_room(text) from public;
grant execute on function public.can_join_voice_room(text) to authenticated, service_role;
