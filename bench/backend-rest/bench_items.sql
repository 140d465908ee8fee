-- Benchmark table: readable and writable by the anon role under row-level security.
create table public.bench_items (
  id bigint generated always as identity primary key,
  name text not null,
  score integer not null default 0,
  created_at timestamptz not null default now()
);
alter table public.bench_items enable row level security;
create policy bench_read on public.bench_items for select to anon using (true);
create policy bench_write on public.bench_items for insert to anon with check (score >= 0);
grant select, insert on public.bench_items to anon;
