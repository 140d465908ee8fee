-- The change listener takes a batch of changes and learns who may see each in one call. Each viewer is a
-- distinct (role, claims) of the subscribed channels: {"role", "claims" (JSON text), "sub", "session",
-- "on": ["OP<US>SCHEMA<US>TABLE", ...] with "*" for any, <US> = chr(31)}; viewers are named by their
-- position in the array (from 0).
--
-- For each change a viewer subscribed to, the captured row image is put back where its key is free (no
-- triggers), the row is looked up by key as that viewer (its role and claims, so exactly the table's
-- row-level security), and everything is rolled back. A viewer sees the columns its role may select, and
-- nothing from a table whose key it may not read.
--
-- Rows out: for each change taken, one row per role that sees it (new_row/old_row restricted to that role's
-- columns, viewers = who), or one row with no viewers when nobody does; first, when a viewer's session has
-- ended, a row with a null change_id listing them. A change whose check outlasts the statement timeout is
-- taken unseen and ends the batch; the rest wait for the next call.
create function halvane_realtime.take_changes(p_limit integer, p_viewers jsonb)
returns table (change_id bigint, schema_name text, table_name text, op text, commit_time text, new_row text,
               old_row text, viewers integer[])
language plpgsql volatile as $$
declare
  n integer := coalesce(pg_catalog.jsonb_array_length(p_viewers), 0);
  v_role text[];
  v_claims text[];
  v_sub text[];
  v_on jsonb[];
  i integer;
  kinds text[];
  v_live boolean[];
  ended integer[] := '{}';
  taken bigint[] := '{}';
  ch record;
  tbl regclass;
  keys text[];
  cols text[];
  cand integer[];
  visible integer[];
  seen boolean;
  emitted boolean;
  image jsonb;
  check_sql text;
  by_key text;
  present boolean;
  srr text := pg_catalog.current_setting('session_replication_role');
  r text;
  stop boolean := false;
begin
  for i in 0 .. n - 1 loop
    v_role[i] := p_viewers -> i ->> 'role';
    v_claims[i] := p_viewers -> i ->> 'claims';
    v_sub[i] := coalesce(p_viewers -> i ->> 'sub', '');
    v_on[i] := coalesce(p_viewers -> i -> 'on', '[]');
    v_live[i] := v_role[i] in ('anon', 'authenticated', 'service_role');
    if v_role[i] = 'authenticated' then
      begin
        perform auth.require_live_session(v_role[i], p_viewers -> i ->> 'session');
      exception when sqlstate 'PT401' then
        v_live[i] := false;
        ended := ended || i;
      end;
    end if;
  end loop;
  if cardinality(ended) > 0 then
    return query select null::bigint, null::text, null::text, null::text, null::text, null::text, null::text, ended;
  end if;

  for ch in select c.id, c.schema_name, c.table_name, c.op, c.new_row, c.old_row,
                   pg_catalog.to_char(c.commit_time at time zone 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US"Z"') as at
            from halvane_realtime.changes c order by c.id limit p_limit loop
    taken := taken || ch.id;
    kinds := array(select concat_ws(chr(31), o, s, t) from unnest(array[ch.op, '*']) o, unnest(array[ch.schema_name, '*']) s,
                   unnest(array[ch.table_name, '*']) t);
    cand := '{}';
    for i in 0 .. n - 1 loop
      if v_live[i] and v_on[i] ?| kinds then
        cand := cand || i;
      end if;
    end loop;
    visible := '{}';
    if cardinality(cand) > 0 then
      begin
        tbl := pg_catalog.format('%I.%I', ch.schema_name, ch.table_name)::regclass;
        keys := array(select a.attname::text from pg_catalog.pg_index x
                      join pg_catalog.pg_attribute a on a.attrelid = x.indrelid and a.attnum = any(x.indkey)
                      where x.indrelid = tbl and x.indisprimary order by a.attnum);
        image := case when ch.op = 'DELETE' then ch.old_row else ch.new_row end;
        if cardinality(keys) > 0 and pg_catalog.jsonb_typeof(image) = 'object' then
          by_key := pg_catalog.format('(%s) = (select %s from jsonb_populate_record(null::%s, $1) r)',
                                      (select string_agg('t.' || quote_ident(k), ', ') from unnest(keys) k),
                                      (select string_agg('r.' || quote_ident(k), ', ') from unnest(keys) k), tbl);
          execute pg_catalog.format('select exists (select 1 from %s t where %s)', tbl, by_key) using image into present;
          -- Setting session_replication_role empties the session's plan cache: only when an image must be put
          -- back, and then for the rest of the call.
          if not present and pg_catalog.current_setting('session_replication_role') <> 'replica' then
            perform pg_catalog.set_config('session_replication_role', 'replica', true);
          end if;
          begin
            if not present then
              execute pg_catalog.format('insert into %s overriding system value select * from jsonb_populate_record(null::%1$s, $1) '
                                        'on conflict do nothing', tbl) using image;
            end if;
            check_sql := pg_catalog.format('select exists (select 1 from %s t where %s)', tbl, by_key);
            foreach i in array cand loop
              perform pg_catalog.set_config('request.jwt.claims', v_claims[i], true),
                      pg_catalog.set_config('request.jwt.claim.sub', v_sub[i], true),
                      pg_catalog.set_config('request.jwt.claim.role', v_role[i], true),
                      pg_catalog.set_config('role', v_role[i], true);
              begin
                execute check_sql using image into seen;
              exception when others then
                seen := false;
              end;
              perform pg_catalog.set_config('role', 'none', true);
              if seen then
                visible := visible || i;
              end if;
            end loop;
            raise sqlstate 'HRT00';  -- undoes the image and the settings
          exception when sqlstate 'HRT00' then
            null;
          end;
        end if;
      exception
        when query_canceled then
          visible := '{}';
          stop := true;
        when others then
          visible := '{}';
      end;
    end if;
    emitted := false;
    if cardinality(visible) > 0 then
      for r in select distinct v_role[x.v] from unnest(visible) x(v) loop
        cols := array(select a.attname::text from pg_catalog.pg_attribute a
                      where a.attrelid = tbl and a.attnum > 0 and not a.attisdropped
                        and pg_catalog.has_column_privilege(r, tbl, a.attnum, 'SELECT'));
        continue when not keys <@ cols;
        emitted := true;
        return query select ch.id, ch.schema_name, ch.table_name, ch.op, ch.at,
          (select coalesce(pg_catalog.jsonb_object_agg(e.key, e.value), '{}') from pg_catalog.jsonb_each(ch.new_row) e where e.key = any(cols))::text,
          (select coalesce(pg_catalog.jsonb_object_agg(e.key, e.value), '{}') from pg_catalog.jsonb_each(ch.old_row) e where e.key = any(cols))::text,
          array(select x.v from unnest(visible) x(v) where v_role[x.v] = r);
      end loop;
    end if;
    if not emitted then
      return query select ch.id, ch.schema_name, ch.table_name, ch.op, ch.at, null::text, null::text, '{}'::integer[];
    end if;
    exit when stop;
  end loop;
  delete from halvane_realtime.changes c where c.id = any(taken);
  if pg_catalog.current_setting('session_replication_role') <> srr then
    perform pg_catalog.set_config('session_replication_role', srr, true);
  end if;
end $$;
revoke all on function halvane_realtime.take_changes(integer, jsonb) from public;
