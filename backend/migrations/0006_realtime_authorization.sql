-- Private realtime channels (config.private): joining asks halvane_realtime.authorize(topic, false) and
-- sending broadcasts or presence asks halvane_realtime.authorize(topic, true), run as the caller (role and
-- JWT claims set; topic without the "realtime:" prefix). Nothing is allowed until a feature that uses
-- private channels replaces this function with its rule (create or replace); public channels are not asked.
create or replace function halvane_realtime.authorize(p_topic text, p_write boolean) returns boolean
language sql stable set search_path = pg_catalog as $$ select false $$;
grant usage on schema halvane_realtime to anon, authenticated, service_role;
revoke all on function halvane_realtime.authorize(text, boolean) from public;
grant execute on function halvane_realtime.authorize(text, boolean) to anon, authenticated, service_role;
