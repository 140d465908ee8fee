-- Base schema: API roles, the auth schema the server needs, auth helpers, and public.users.
-- Migrations run once each, in file-name order, inside a transaction (no transaction control here).

-- Roles the REST layer switches to. service_role bypasses row-level security.
do $$
begin
  if not exists (select from pg_roles where rolname = 'anon') then create role anon nologin noinherit; end if;
  if not exists (select from pg_roles where rolname = 'authenticated') then create role authenticated nologin noinherit; end if;
  if not exists (select from pg_roles where rolname = 'service_role') then create role service_role nologin noinherit bypassrls; end if;
  -- The connecting role must be able to switch to them (a superuser already can).
  if not (select rolsuper from pg_roles where rolname = current_user) then
    execute format('grant anon, authenticated, service_role to %I', current_user);
  end if;
end $$;

grant usage on schema public to anon, authenticated, service_role;
alter default privileges in schema public grant all on tables to service_role;
alter default privileges in schema public grant all on sequences to service_role;
alter default privileges in schema public grant execute on functions to service_role;
-- Functions are not executable by everyone unless a migration grants it.
alter default privileges in schema public revoke execute on functions from public;

create extension if not exists pgcrypto;

create schema if not exists auth;
grant usage on schema auth to anon, authenticated, service_role;

create table auth.users (
  id uuid primary key default gen_random_uuid(),
  aud text not null default 'authenticated',
  role text not null default 'authenticated',
  email text unique check (email = lower(email)),
  encrypted_password text,
  email_confirmed_at timestamptz,
  confirmation_sent_at timestamptz,
  recovery_sent_at timestamptz,
  email_change text,
  email_change_sent_at timestamptz,
  email_change_confirm_status smallint not null default 0,
  last_sign_in_at timestamptz,
  raw_app_meta_data jsonb not null default '{"provider": "email", "providers": ["email"]}',
  raw_user_meta_data jsonb not null default '{}',
  banned_until timestamptz,
  is_anonymous boolean not null default false,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

create table auth.sessions (
  id uuid primary key,
  user_id uuid not null references auth.users on delete cascade,
  amr_method text not null default 'password',
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
create index on auth.sessions (user_id);

-- Tokens are stored as SHA-256 hashes only.
create table auth.refresh_tokens (
  id bigint generated always as identity primary key,
  token_hash text not null unique,
  parent_hash text,
  user_id uuid not null references auth.users on delete cascade,
  session_id uuid not null references auth.sessions on delete cascade,
  revoked boolean not null default false,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
create index on auth.refresh_tokens (session_id);

create table auth.flow_state (
  id uuid primary key,
  user_id uuid references auth.users on delete cascade,
  code_challenge text not null,
  code_challenge_method text not null check (code_challenge_method in ('s256', 'plain')),
  authentication_method text not null,
  auth_code_hash text unique,
  auth_code_issued_at timestamptz,
  created_at timestamptz not null default now()
);

create table auth.one_time_tokens (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null references auth.users on delete cascade,
  token_type text not null,
  token_hash text not null unique,
  relates_to text not null,
  flow_state_id uuid references auth.flow_state on delete set null,
  redirect_to text,
  created_at timestamptz not null default now()
);
create index on auth.one_time_tokens (user_id, token_type);

create table auth.dev_mailbox (
  id bigint generated always as identity primary key,
  recipient text not null,
  subject text not null,
  body text not null,
  links jsonb not null default '[]',
  created_at timestamptz not null default now()
);

-- The auth tables are the server's own: API roles never touch them.
revoke all on all tables in schema auth from anon, authenticated, service_role;

create or replace function auth.user_json(u auth.users) returns jsonb
language sql stable set search_path = '' as $$
  select jsonb_build_object(
    'id', u.id, 'aud', u.aud, 'role', u.role, 'email', u.email, 'phone', '',
    'email_confirmed_at', u.email_confirmed_at, 'confirmed_at', u.email_confirmed_at,
    'confirmation_sent_at', u.confirmation_sent_at, 'recovery_sent_at', u.recovery_sent_at,
    'last_sign_in_at', u.last_sign_in_at,
    'app_metadata', u.raw_app_meta_data, 'user_metadata', u.raw_user_meta_data,
    'identities', jsonb_build_array(jsonb_build_object(
       'identity_id', u.id, 'id', u.id::text, 'user_id', u.id, 'provider', 'email', 'email', u.email,
       'identity_data', jsonb_build_object('sub', u.id::text, 'email', u.email,
                                           'email_verified', u.email_confirmed_at is not null, 'phone_verified', false),
       'created_at', u.created_at, 'updated_at', u.updated_at, 'last_sign_in_at', u.last_sign_in_at)),
    'created_at', u.created_at, 'updated_at', u.updated_at, 'is_anonymous', u.is_anonymous)
  || case when u.email_change is not null
       then jsonb_build_object('new_email', u.email_change, 'email_change_sent_at', u.email_change_sent_at)
       else '{}'::jsonb end
$$;

-- The request's claims, as the REST layer sets them for each transaction.
create or replace function auth.jwt() returns jsonb
language sql stable as $$
  select coalesce(nullif(current_setting('request.jwt.claim', true), ''),
                  nullif(current_setting('request.jwt.claims', true), ''))::jsonb
$$;

create or replace function auth.uid() returns uuid
language sql stable as $$
  select coalesce(nullif(current_setting('request.jwt.claim.sub', true), ''),
                  (nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'sub'))::uuid
$$;

create or replace function auth.role() returns text
language sql stable as $$
  select coalesce(nullif(current_setting('request.jwt.claim.role', true), ''),
                  (nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'role'))::text
$$;

grant execute on function auth.jwt(), auth.uid(), auth.role() to anon, authenticated, service_role;

-- public.users: one row per account, created by the trigger below.
create table public.users (
  id bigint generated always as identity primary key,
  auth_id uuid not null unique references auth.users on delete cascade,
  email text,
  username text not null check (username ~ '^[A-Za-z0-9_]{3,20}$'),
  username_updated_at timestamptz,
  display_name text check (char_length(display_name) <= 40),
  bio text check (char_length(bio) <= 190),
  avatar_url text,
  banner_url text,
  created_at timestamptz not null default now(),
  age_range text check (age_range in ('under_13', '13_17', '18_plus')),
  nsfw_enabled boolean not null default false,
  marketing_emails_enabled boolean not null default false,
  marketing_emails_opted_in_at timestamptz,
  marketing_emails_opted_in_source text check (marketing_emails_opted_in_source in ('signup', 'settings')),
  marketing_emails_unsubscribed_at timestamptz,
  presence text check (presence in ('online', 'idle', 'dnd', 'invisible')),
  last_seen timestamptz,
  status_message text check (char_length(status_message) <= 128),
  tier text not null default 'bronze',
  token_balance integer not null default 0 check (token_balance >= 0),
  key_credit_balance integer not null default 0,
  app_theme text,
  constraint users_nsfw_adults check (not nsfw_enabled or age_range = '18_plus')
);
-- Usernames are unique and looked up ignoring case.
create unique index users_username_lower_key on public.users (lower(username));

alter table public.users enable row level security;
alter table public.users replica identity full;

-- A user reads and updates only their own row; other users' public columns come from user_profiles.
create policy users_select_own on public.users for select to authenticated using (auth_id = auth.uid());
create policy users_update_own on public.users for update to authenticated
  using (auth_id = auth.uid()) with check (auth_id = auth.uid());

grant select on public.users to authenticated;
-- Columns kept by the Backend (identity, e-mail, key tier, balances) are not client-writable.
grant update (username, username_updated_at, display_name, bio, avatar_url, banner_url, age_range, nsfw_enabled,
              marketing_emails_enabled, marketing_emails_opted_in_at, marketing_emails_opted_in_source,
              marketing_emails_unsubscribed_at, presence, last_seen, status_message, app_theme)
  on public.users to authenticated;
grant all on public.users to service_role;

-- Public profile columns of every user, for signed-in users. The view runs with its owner's rights
-- (past the own-row policy) and exposes no e-mail, balances or marketing choices.
create view public.user_profiles with (security_barrier) as
  select u.id, u.auth_id, u.username, u.display_name, u.avatar_url, u.banner_url, u.bio, u.created_at,
         u.presence, u.last_seen, u.status_message, u.tier
  from public.users u
  where auth.uid() is not null or auth.role() = 'service_role';
grant select on public.user_profiles to authenticated, service_role;

-- New auth users get their users row, filled from the sign-up metadata.
create or replace function auth.handle_new_user() returns trigger
language plpgsql security definer set search_path = '' as $$
declare
  meta jsonb := coalesce(new.raw_user_meta_data, '{}');
  wanted text := lower(regexp_replace(coalesce(meta ->> 'username', ''), '[^A-Za-z0-9_]', '', 'g'));
  opted boolean := coalesce((meta ->> 'marketing_emails_enabled')::boolean, false);
  age text := meta ->> 'age_range';
begin
  if char_length(wanted) < 3 then
    wanted := 'user_' || substr(replace(new.id::text, '-', ''), 1, 12);
  end if;
  if age not in ('under_13', '13_17', '18_plus') then age := null; end if;
  insert into public.users (auth_id, email, username, display_name, age_range, nsfw_enabled,
                            marketing_emails_enabled, marketing_emails_opted_in_at, marketing_emails_opted_in_source,
                            marketing_emails_unsubscribed_at)
  values (new.id, new.email, left(wanted, 20), nullif(left(btrim(coalesce(meta ->> 'display_name', '')), 40), ''),
          age, false, opted,
          case when opted then now() end, case when opted then 'signup' end, case when opted then null else now() end);
  return new;
end $$;

create trigger on_auth_user_created after insert on auth.users
  for each row execute function auth.handle_new_user();

-- A confirmed e-mail change reaches the users row.
create or replace function auth.handle_user_email_change() returns trigger
language plpgsql security definer set search_path = '' as $$
begin
  update public.users set email = new.email where auth_id = new.id;
  return new;
end $$;

create trigger on_auth_user_email_changed after update of email on auth.users
  for each row when (old.email is distinct from new.email) execute function auth.handle_user_email_change();

-- The client's sign-up e-mail canonical form: lower case, trimmed, "+tag" removed from the local part.
create or replace function public.canonical_signup_email(p_email text) returns text
language sql immutable set search_path = '' as $$
  select case when position('@' in e) > 1 and position('@' in e) < char_length(e)
              then split_part(split_part(e, '@', 1), '+', 1) || '@' || substr(e, position('@' in e) + 1)
              else e end
  from (select lower(btrim(coalesce(p_email, ''))) as e) s
$$;

-- Sign-up pre-checks (no session yet): yes/no answers instead of reading users.
create or replace function public.signup_email_in_use(p_email text) returns boolean
language sql stable security definer set search_path = '' as $$
  select exists (select 1 from auth.users u
                 where public.canonical_signup_email(u.email) = public.canonical_signup_email(p_email))
$$;

create or replace function public.signup_username_in_use(p_username text) returns boolean
language sql stable security definer set search_path = '' as $$
  select exists (select 1 from public.users where lower(username) = lower(btrim(coalesce(p_username, ''))))
$$;

-- Sign-in by username (rate-limited per client address by the local server).
create or replace function public.lookup_login_email_by_username(p_username text) returns text
language sql stable security definer set search_path = '' as $$
  select email from public.users where lower(username) = lower(btrim(coalesce(p_username, ''))) limit 1
$$;

grant execute on function public.canonical_signup_email(text) to anon, authenticated, service_role;
grant execute on function public.signup_email_in_use(text), public.signup_username_in_use(text),
  public.lookup_login_email_by_username(text) to anon, authenticated, service_role;
