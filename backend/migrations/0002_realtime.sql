-- Row-change capture for realtime subscriptions. Published tables get an AFTER trigger that copies each
-- changed row into halvane_realtime.changes and wakes the server with NOTIFY halvane_realtime; the server
-- takes the rows out in id order and hands each change to the subscribers allowed to select the row.
create schema halvane_realtime;
revoke all on schema halvane_realtime from public;

create table halvane_realtime.changes (
  id bigserial primary key,
  schema_name text not null,
  table_name text not null,
  op text not null check (op in ('INSERT', 'UPDATE', 'DELETE')),
  new_row jsonb,
  old_row jsonb,
  commit_time timestamptz not null default clock_timestamp()
);

create function halvane_realtime.capture() returns trigger
language plpgsql security definer set search_path = pg_catalog as $$
begin
  insert into halvane_realtime.changes (schema_name, table_name, op, new_row, old_row)
  values (tg_table_schema, tg_table_name, tg_op,
          case when tg_op <> 'DELETE' then to_jsonb(new) end,
          case when tg_op <> 'INSERT' then to_jsonb(old) end);
  perform pg_notify('halvane_realtime', '');
  return null;
end $$;
revoke all on function halvane_realtime.capture() from public;

-- Publishes a table to the change feed; later migrations call it for each table clients subscribe to.
-- Old rows are captured whole (DELETE events match filters on any column).
create function halvane_realtime.publish(tbl regclass) returns void
language plpgsql as $$
begin
  execute format('drop trigger if exists halvane_realtime_capture on %s', tbl);
  execute format('create trigger halvane_realtime_capture after insert or update or delete on %s '
                 'for each row execute function halvane_realtime.capture()', tbl);
  execute format('alter table %s replica identity full', tbl);
end $$;
revoke all on function halvane_realtime.publish(regclass) from public;

select halvane_realtime.publish('public.users');
