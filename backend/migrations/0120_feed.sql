-- Feed: posts on a profile or in a server, one vote per user and item, comments (the reply thread lives in
-- the comment's stored text) and server flairs.
--
-- Who may do what:
--   * posts: profile posts are read by every signed-in user; a server's posts by those who may see the
--     server (public servers, or members). Authors post as themselves, into a server only as its member,
--     with a flair of that server only. Authors edit and delete their own posts; moderators of the server
--     delete any post in it.
--   * post_comments: read by whoever may read the post, written by them as themselves; authors edit and
--     delete their own, moderators delete in their servers.
--   * post_votes, post_comment_votes: a user sees and writes only their own rows, one per item, on items
--     they may read.
--   * upvotes, downvotes and comment_count are kept by triggers from the vote and comment tables; values a
--     client writes to them are replaced by the stored ones (the update call succeeds without effect).
--   * post_flairs: read by those who may see the server, managed by its owners and admins.

create function public.can_view_server(p_server_id bigint) returns boolean
language sql stable security definer set search_path = '' as $$
  select public.is_public_server(p_server_id) or public.is_server_member(p_server_id);
$$;
revoke all on function public.can_view_server(bigint) from public;
grant execute on function public.can_view_server(bigint) to authenticated, service_role;

create table public.post_flairs (
  id bigint generated always as identity primary key,
  server_id bigint not null references public.servers (id) on delete cascade,
  name text not null check (btrim(name) <> '' and char_length(name) <= 40),
  color text not null default '#8a8a8a' check (color ~ '^#[0-9A-Fa-f]{6}$'),
  created_at timestamptz not null default now()
);
create index post_flairs_server_idx on public.post_flairs (server_id, name);

create table public.posts (
  id bigint generated always as identity primary key,
  server_id bigint references public.servers (id) on delete cascade,
  author_id uuid not null default auth.uid() references public.users (auth_id) on delete cascade,
  title text not null default '' check (char_length(title) <= 200),
  content text not null default '' check (char_length(content) <= 5000),
  flair_id bigint references public.post_flairs (id) on delete set null,
  created_at timestamptz not null default now(),
  upvotes integer not null default 0,
  downvotes integer not null default 0,
  comment_count integer not null default 0,
  constraint posts_not_empty check (btrim(title) <> '' or btrim(content) <> ''),
  constraint posts_flair_in_server check (flair_id is null or server_id is not null)
);
-- Keyset pages, newest first: the global feed walks all posts, a server feed its own, a profile its author's.
create index posts_created_idx on public.posts (created_at desc, id desc);
create index posts_server_created_idx on public.posts (server_id, created_at desc, id desc) where server_id is not null;
create index posts_author_created_idx on public.posts (author_id, created_at desc, id desc);
create index posts_flair_idx on public.posts (flair_id) where flair_id is not null;

create table public.post_votes (
  post_id bigint not null references public.posts (id) on delete cascade,
  user_id uuid not null default auth.uid() references public.users (auth_id) on delete cascade,
  vote_type text not null check (vote_type in ('up', 'down')),
  created_at timestamptz not null default now(),
  primary key (post_id, user_id)
);
create index post_votes_user_idx on public.post_votes (user_id);

create table public.post_comments (
  id bigint generated always as identity primary key,
  post_id bigint not null references public.posts (id) on delete cascade,
  author_id uuid not null default auth.uid() references public.users (auth_id) on delete cascade,
  -- The stored payload: JSON with the text (at most 1000 characters), the parent id and zero votes, or plain
  -- text. Room for JSON escapes of every character.
  content text not null check (btrim(content) <> '' and char_length(content) <= 8000),
  created_at timestamptz not null default now(),
  upvotes integer not null default 0,
  downvotes integer not null default 0
);
create index post_comments_post_idx on public.post_comments (post_id, created_at, id);
create index post_comments_author_idx on public.post_comments (author_id);

create table public.post_comment_votes (
  comment_id bigint not null references public.post_comments (id) on delete cascade,
  user_id uuid not null default auth.uid() references public.users (auth_id) on delete cascade,
  vote_type text not null check (vote_type in ('up', 'down')),
  created_at timestamptz not null default now(),
  primary key (comment_id, user_id)
);
create index post_comment_votes_user_idx on public.post_comment_votes (user_id);

create function public.can_view_post(p_post_id bigint) returns boolean
language sql stable security definer set search_path = '' as $$
  select exists (select 1 from public.posts p
                 where p.id = p_post_id and (p.server_id is null or public.can_view_server(p.server_id)));
$$;

create function public.can_view_comment(p_comment_id bigint) returns boolean
language sql stable security definer set search_path = '' as $$
  select exists (select 1 from public.post_comments c where c.id = p_comment_id and public.can_view_post(c.post_id));
$$;

-- Moderators of the post's server (none for profile posts).
create function public.can_moderate_post(p_post_id bigint) returns boolean
language sql stable security definer set search_path = '' as $$
  select exists (select 1 from public.posts p
                 where p.id = p_post_id and p.server_id is not null and public.user_can_manage_messages(p.server_id));
$$;

revoke all on function public.can_view_post(bigint), public.can_view_comment(bigint), public.can_moderate_post(bigint)
  from public;
grant execute on function public.can_view_post(bigint), public.can_view_comment(bigint), public.can_moderate_post(bigint)
  to authenticated, service_role;

-- ---------------------------------------------------------------------------------------------------------
-- Counters. Vote and comment triggers move the counters by their deltas (row-locked, so concurrent votes all
-- count); they update at trigger depth 2. Any other write of a counter keeps the stored value.
-- ---------------------------------------------------------------------------------------------------------
create function public.posts_before_write() returns trigger
language plpgsql set search_path = '' as $$
begin
  if tg_op = 'INSERT' then
    new.upvotes := 0;
    new.downvotes := 0;
    new.comment_count := 0;
    if auth.role() is distinct from 'service_role' then
      new.created_at := now();
    end if;
  elsif pg_trigger_depth() <= 1 then
    new.upvotes := old.upvotes;
    new.downvotes := old.downvotes;
    new.comment_count := old.comment_count;
    if auth.role() is distinct from 'service_role' then
      new.created_at := old.created_at;
    end if;
  end if;
  if new.flair_id is not null and (tg_op = 'INSERT' or new.flair_id is distinct from old.flair_id) then
    if not exists (select 1 from public.post_flairs f where f.id = new.flair_id and f.server_id = new.server_id) then
      raise exception 'That flair does not belong to this server.' using errcode = '23514';
    end if;
  end if;
  return new;
end $$;
create trigger posts_before_write before insert or update on public.posts
  for each row execute function public.posts_before_write();

create function public.post_comments_before_write() returns trigger
language plpgsql set search_path = '' as $$
begin
  if tg_op = 'INSERT' then
    new.upvotes := 0;
    new.downvotes := 0;
    if auth.role() is distinct from 'service_role' then
      new.created_at := now();
    end if;
  elsif pg_trigger_depth() <= 1 then
    new.upvotes := old.upvotes;
    new.downvotes := old.downvotes;
    new.created_at := old.created_at;
    new.post_id := old.post_id;
  end if;
  return new;
end $$;
create trigger post_comments_before_write before insert or update on public.post_comments
  for each row execute function public.post_comments_before_write();

-- Votes never move to another item or voter: an update only changes the vote's direction.
create function public.votes_before_update() returns trigger
language plpgsql set search_path = '' as $$
begin
  if tg_table_name = 'post_votes' then
    new.post_id := old.post_id;
  else
    new.comment_id := old.comment_id;
  end if;
  new.user_id := old.user_id;
  return new;
end $$;
create trigger post_votes_before_update before update on public.post_votes
  for each row execute function public.votes_before_update();
create trigger post_comment_votes_before_update before update on public.post_comment_votes
  for each row execute function public.votes_before_update();

-- Keeps a voted row's counters in step with its votes. Arguments: the voted table, the vote's key column.
create function public.votes_count() returns trigger
language plpgsql security definer set search_path = '' as $$
declare
  v_up integer := 0;
  v_down integer := 0;
  v_id bigint;
begin
  if tg_op in ('INSERT', 'UPDATE') then
    v_id := (to_jsonb(new) ->> tg_argv[1])::bigint;
    v_up := v_up + (new.vote_type = 'up')::integer;
    v_down := v_down + (new.vote_type = 'down')::integer;
  end if;
  if tg_op in ('DELETE', 'UPDATE') then
    v_id := (to_jsonb(old) ->> tg_argv[1])::bigint;
    v_up := v_up - (old.vote_type = 'up')::integer;
    v_down := v_down - (old.vote_type = 'down')::integer;
  end if;
  if v_up <> 0 or v_down <> 0 then
    execute format('update public.%I set upvotes = greatest(upvotes + $1, 0), downvotes = greatest(downvotes + $2, 0) '
                   'where id = $3', tg_argv[0])
      using v_up, v_down, v_id;
  end if;
  return null;
end $$;
create trigger post_votes_count after insert or update or delete on public.post_votes
  for each row execute function public.votes_count('posts', 'post_id');
create trigger post_comment_votes_count after insert or update or delete on public.post_comment_votes
  for each row execute function public.votes_count('post_comments', 'comment_id');

create function public.post_comments_count() returns trigger
language plpgsql security definer set search_path = '' as $$
begin
  if tg_op = 'INSERT' then
    update public.posts set comment_count = comment_count + 1 where id = new.post_id;
  else
    update public.posts set comment_count = greatest(comment_count - 1, 0) where id = old.post_id;
  end if;
  return null;
end $$;
create trigger post_comments_count after insert or delete on public.post_comments
  for each row execute function public.post_comments_count();

revoke all on function public.posts_before_write(), public.post_comments_before_write(), public.votes_before_update(),
  public.votes_count(), public.post_comments_count() from public;

-- ---------------------------------------------------------------------------------------------------------
-- Row-level security
-- ---------------------------------------------------------------------------------------------------------
alter table public.post_flairs enable row level security;
create policy post_flairs_select on public.post_flairs for select to authenticated
  using (public.can_view_server(server_id));
create policy post_flairs_write on public.post_flairs for all to authenticated
  using (public.is_server_manager(server_id)) with check (public.is_server_manager(server_id));
grant select, delete on public.post_flairs to authenticated;
grant insert (server_id, name, color), update (name, color) on public.post_flairs to authenticated;
grant all on public.post_flairs to service_role;

alter table public.posts enable row level security;
create policy posts_select on public.posts for select to authenticated
  using (server_id is null or public.can_view_server(server_id));
create policy posts_insert on public.posts for insert to authenticated
  with check (author_id = auth.uid() and (server_id is null or public.is_server_member(server_id)));
create policy posts_update on public.posts for update to authenticated
  using (author_id = auth.uid()) with check (author_id = auth.uid());
create policy posts_delete on public.posts for delete to authenticated
  using (author_id = auth.uid() or (server_id is not null and public.user_can_manage_messages(server_id)));
grant select, delete on public.posts to authenticated;
-- The counter columns are granted only so that writes naming them are accepted (and the values ignored).
grant insert (server_id, author_id, title, content, flair_id, upvotes, downvotes) on public.posts to authenticated;
grant update (title, content, flair_id, upvotes, downvotes) on public.posts to authenticated;
grant all on public.posts to service_role;

alter table public.post_votes enable row level security;
create policy post_votes_select on public.post_votes for select to authenticated using (user_id = auth.uid());
create policy post_votes_insert on public.post_votes for insert to authenticated
  with check (user_id = auth.uid() and public.can_view_post(post_id));
create policy post_votes_update on public.post_votes for update to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid() and public.can_view_post(post_id));
create policy post_votes_delete on public.post_votes for delete to authenticated using (user_id = auth.uid());
grant select, delete on public.post_votes to authenticated;
grant insert (post_id, user_id, vote_type), update (vote_type) on public.post_votes to authenticated;
grant all on public.post_votes to service_role;

alter table public.post_comments enable row level security;
create policy post_comments_select on public.post_comments for select to authenticated
  using (public.can_view_post(post_id));
create policy post_comments_insert on public.post_comments for insert to authenticated
  with check (author_id = auth.uid() and public.can_view_post(post_id));
create policy post_comments_update on public.post_comments for update to authenticated
  using (author_id = auth.uid()) with check (author_id = auth.uid());
create policy post_comments_delete on public.post_comments for delete to authenticated
  using (author_id = auth.uid() or public.can_moderate_post(post_id));
grant select, delete on public.post_comments to authenticated;
grant insert (post_id, author_id, content), update (content, upvotes, downvotes) on public.post_comments to authenticated;
grant all on public.post_comments to service_role;

alter table public.post_comment_votes enable row level security;
create policy post_comment_votes_select on public.post_comment_votes for select to authenticated
  using (user_id = auth.uid());
create policy post_comment_votes_insert on public.post_comment_votes for insert to authenticated
  with check (user_id = auth.uid() and public.can_view_comment(comment_id));
create policy post_comment_votes_update on public.post_comment_votes for update to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid() and public.can_view_comment(comment_id));
create policy post_comment_votes_delete on public.post_comment_votes for delete to authenticated
  using (user_id = auth.uid());
grant select, delete on public.post_comment_votes to authenticated;
grant insert (comment_id, user_id, vote_type), update (vote_type) on public.post_comment_votes to authenticated;
grant all on public.post_comment_votes to service_role;

-- Followed profiles (the follow button of profile posts), unless the profile slice already made the table.
do $$
begin
  if to_regclass('public.profile_follows') is null then
    create table public.profile_follows (
      follower_id uuid not null default auth.uid() references public.users (auth_id) on delete cascade,
      followed_id uuid not null references public.users (auth_id) on delete cascade,
      created_at timestamptz not null default now(),
      primary key (follower_id, followed_id),
      check (follower_id <> followed_id)
    );
    create index profile_follows_followed_idx on public.profile_follows (followed_id);
    alter table public.profile_follows enable row level security;
    create policy profile_follows_select on public.profile_follows for select to authenticated
      using (follower_id = auth.uid());
    create policy profile_follows_insert on public.profile_follows for insert to authenticated
      with check (follower_id = auth.uid());
    create policy profile_follows_delete on public.profile_follows for delete to authenticated
      using (follower_id = auth.uid());
    grant select, delete on public.profile_follows to authenticated;
    grant insert (follower_id, followed_id) on public.profile_follows to authenticated;
    grant all on public.profile_follows to service_role;
  end if;
end $$;

-- ---------------------------------------------------------------------------------------------------------
-- Feed procedures: newest first, keyset pages (created_at, id) strictly older than the given key.
-- ---------------------------------------------------------------------------------------------------------

-- Global feed: profile posts, and posts of servers shown in the global feed that are public or joined.
create function public.get_visible_feed_posts(p_limit integer default 120, p_before timestamptz default null,
                                              p_before_id bigint default null)
returns table (id bigint, server_id bigint, server_name text, server_handle text, server_icon text,
               author_id uuid, author_username text, author_display_name text, author_avatar text,
               title text, content text, flair_id bigint, flair_name text, flair_color text,
               created_at timestamptz, upvotes integer, downvotes integer, my_vote text, comment_count integer,
               feed_reason text)
language sql stable security definer set search_path = '' as $$
  select p.id, p.server_id, s.display_name, s.handle, s.icon_url,
         p.author_id, u.username, u.display_name, u.avatar_url,
         p.title, p.content, p.flair_id, f.name, f.color,
         p.created_at, p.upvotes, p.downvotes,
         (select v.vote_type from public.post_votes v where v.post_id = p.id and v.user_id = auth.uid()),
         p.comment_count, null::text
  from public.posts p
  left join public.servers s on s.id = p.server_id
  left join public.users u on u.auth_id = p.author_id
  left join public.post_flairs f on f.id = p.flair_id
  where auth.uid() is not null
    and (p.server_id is null
         or (s.show_posts_in_global_feed and (s.visibility = 'public' or public.is_server_member(s.id))))
    and (p_before is null or (p.created_at, p.id) < (p_before, coalesce(p_before_id, 9223372036854775807)))
  order by p.created_at desc, p.id desc
  limit least(greatest(coalesce(p_limit, 120), 1), 200);
$$;

-- One server's feed, for those who may see the server.
create function public.get_server_feed_posts(p_server_id bigint, p_limit integer default 60,
                                             p_before timestamptz default null, p_before_id bigint default null)
returns table (id bigint, server_id bigint, author_id uuid, title text, content text, flair_id bigint,
               created_at timestamptz, flair_name text, flair_color text, author_username text,
               author_display_name text, author_avatar text, upvotes integer, downvotes integer, my_vote text,
               comment_count integer)
language sql stable security definer set search_path = '' as $$
  select p.id, p.server_id, p.author_id, p.title, p.content, p.flair_id, p.created_at, f.name, f.color,
         u.username, u.display_name, u.avatar_url, p.upvotes, p.downvotes,
         (select v.vote_type from public.post_votes v where v.post_id = p.id and v.user_id = auth.uid()),
         p.comment_count
  from public.posts p
  left join public.users u on u.auth_id = p.author_id
  left join public.post_flairs f on f.id = p.flair_id
  where p.server_id = p_server_id and auth.uid() is not null and public.can_view_server(p_server_id)
    and (p_before is null or (p.created_at, p.id) < (p_before, coalesce(p_before_id, 9223372036854775807)))
  order by p.created_at desc, p.id desc
  limit least(greatest(coalesce(p_limit, 60), 1), 200);
$$;

-- A post's comments, oldest first, with their votes and authors (at most 2000).
create function public.get_post_comments_detailed(p_post_id bigint)
returns table (id bigint, post_id bigint, author_id uuid, content text, created_at timestamptz, upvotes integer,
               downvotes integer, my_vote text, author_username text, author_display_name text, author_avatar text)
language sql stable security definer set search_path = '' as $$
  select c.id, c.post_id, c.author_id, c.content, c.created_at, c.upvotes, c.downvotes,
         (select v.vote_type from public.post_comment_votes v where v.comment_id = c.id and v.user_id = auth.uid()),
         u.username, u.display_name, u.avatar_url
  from public.post_comments c
  left join public.users u on u.auth_id = c.author_id
  where c.post_id = p_post_id and auth.uid() is not null and public.can_view_post(p_post_id)
  order by c.created_at, c.id
  limit 2000;
$$;

revoke all on function public.get_visible_feed_posts(integer, timestamptz, bigint),
  public.get_server_feed_posts(bigint, integer, timestamptz, bigint), public.get_post_comments_detailed(bigint)
  from public;
grant execute on function public.get_visible_feed_posts(integer, timestamptz, bigint),
  public.get_server_feed_posts(bigint, integer, timestamptz, bigint), public.get_post_comments_detailed(bigint)
  to authenticated, service_role;

select halvane_realtime.publish('public.posts');
select halvane_realtime.publish('public.post_votes');
select halvane_realtime.publish('public.post_comments');
