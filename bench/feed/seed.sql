-- Grows the feed to :posts posts with ten votes per post on average (one per user and post), spread over
-- 1,000 users and 50 servers (40 public). Counter triggers and change capture are off while seeding; the
-- counters are then set from the vote rows in one pass, as the triggers would have kept them.
\set ON_ERROR_STOP on
set request.jwt.claims = '{"role":"service_role"}';

insert into auth.users (id, email)
select gen_random_uuid(), 'bench' || g || '@example.test' from generate_series(1, 1000) g
where not exists (select 1 from auth.users where email = 'bench1@example.test');

insert into public.servers (owner_id, display_name, handle, visibility)
select u.auth_id, 'Bench ' || g, 'bench_' || g, case when g <= 40 then 'public' else 'private' end
from generate_series(1, 50) g
join lateral (select auth_id from public.users order by id offset g - 1 limit 1) u on true
where not exists (select 1 from public.servers where handle = 'bench_1');

insert into public.server_members (server_id, user_id, role)
select s.id, u.auth_id, 'member'
from public.users u cross join public.servers s
where (u.id + s.id) % 10 = 0
on conflict do nothing;

alter table public.posts disable trigger user;
alter table public.post_votes disable trigger user;

with ids as (select array_agg(auth_id order by id) a from public.users),
     srv as (select array_agg(id order by id) s from public.servers)
insert into public.posts (server_id, author_id, title, content, created_at)
select case when g % 10 < 3 then null else srv.s[1 + (g * 7) % array_length(srv.s, 1)] end,
       ids.a[1 + (g * 13) % array_length(ids.a, 1)],
       'Post ' || g, repeat('words ', 20),
       now() - ((g * 7919) % (30 * 24 * 3600)) * interval '1 second'
from generate_series((select count(*) from public.posts) + 1, :posts) g, ids, srv;

-- Ten voters per post, drawn from the 1,000 users without repeats.
with ids as (select array_agg(auth_id order by id) a from public.users)
insert into public.post_votes (post_id, user_id, vote_type)
select p.id, ids.a[1 + ((p.id * 31 + k * 97) % 1000)], case when (p.id + k) % 4 = 0 then 'down' else 'up' end
from public.posts p, generate_series(0, 9) k, ids
where not exists (select 1 from public.post_votes v where v.post_id = p.id)
on conflict do nothing;

update public.posts p set upvotes = v.up, downvotes = v.down
from (select post_id, count(*) filter (where vote_type = 'up')::int up, count(*) filter (where vote_type = 'down')::int down
      from public.post_votes group by post_id) v
where v.post_id = p.id and (p.upvotes, p.downvotes) is distinct from (v.up, v.down);

alter table public.posts enable trigger user;
alter table public.post_votes enable trigger user;
vacuum (analyze) public.posts, public.post_votes, public.server_members;
select (select count(*) from public.posts) posts, (select count(*) from public.post_votes) votes \gset
\echo [bench] seeded :posts posts, :votes votes
