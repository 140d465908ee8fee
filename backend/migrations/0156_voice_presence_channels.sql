-- Voice presence ("voice_presence:" + channel id) travels on private realtime channels: only users with access
-- to that voice channel see who sits in it or announce themselves there. Other private topics stay closed.
create or replace function halvane_realtime.authorize(p_topic text, p_write boolean) returns boolean
language plpgsql stable security definer set search_path = pg_catalog, public as $$
declare
  channel_id text;
begin
  if p_topic ~ '^voice_presence:[1-9][0-9]{0,17}$' then
    channel_id := substr(p_topic, length('voice_presence:') + 1);
    return exists (select 1 from public.channels c where c.id = channel_id::bigint and c.type = 'voice')
       and public.can_access_channel(channel_id::bigint);
  end if;
  return false;
end $$;
revoke all on function halvane_realtime.authorize(text, boolean) from public;
grant execute on function halvane_realtime.authorize(text, boolean) to anon, authenticated, service_role;
