-- First page (and the page after it, by keyset) of the global feed and of one public server's feed, as a
-- signed-in member (the procedures' own access checks apply), :runs times each; prints the median
-- milliseconds per page.
\set ON_ERROR_STOP on
\pset format unaligned
\pset tuples_only on
select auth_id as viewer from public.users order by id limit 1 offset 9 \gset
select s.id as server from public.servers s where s.visibility = 'public'
  order by (select count(*) from public.posts p where p.server_id = s.id) desc limit 1 \gset
create temporary table if not exists timings (label text, ms double precision);
truncate timings;
\o /dev/null
select set_config('request.jwt.claims', json_build_object('sub', :'viewer', 'role', 'authenticated')::text, false),
       set_config('bench.server', :'server', false), set_config('bench.runs', :'runs', false);
\o
do $$
declare
  t0 timestamptz;
  k record;
  n int;
  srv bigint := current_setting('bench.server')::bigint;
begin
  perform count(*) from public.get_visible_feed_posts(120);
  perform count(*) from public.get_server_feed_posts(srv, 60);
  for i in 1..current_setting('bench.runs')::int loop
    t0 := clock_timestamp();
    select count(*) into n from public.get_visible_feed_posts(120);
    insert into timings values ('global feed, first page (120)', extract(epoch from clock_timestamp() - t0) * 1000);
    select created_at, id into k from public.get_visible_feed_posts(120) offset 119 limit 1;
    t0 := clock_timestamp();
    select count(*) into n from public.get_visible_feed_posts(120, k.created_at, k.id);
    insert into timings values ('global feed, next page by keyset', extract(epoch from clock_timestamp() - t0) * 1000);
    t0 := clock_timestamp();
    select count(*) into n from public.get_server_feed_posts(srv, 60);
    insert into timings values ('server feed, first page (60)', extract(epoch from clock_timestamp() - t0) * 1000);
  end loop;
end $$;
select label || '|' || round((percentile_cont(0.5) within group (order by ms))::numeric, 3) from timings group by label order by label;
