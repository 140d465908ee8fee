-- Benchmark table for realtime: readable by everyone, published to the change feed.
create table public.bench_events (
  id bigint generated always as identity primary key,
  topic integer not null,
  seq integer not null,
  sent_at double precision not null  -- sender's wall clock, milliseconds
);
alter table public.bench_events enable row level security;
create policy bench_events_read on public.bench_events for select to anon, authenticated using (true);
grant select on public.bench_events to anon, authenticated;
select halvane_realtime.publish('public.bench_events');
