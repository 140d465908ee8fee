-- Account look-ups that run before anyone is signed in. Callers without a session never read
-- `users` directly; they ask these narrow questions instead.

-- The sign-up canonical form of an address: trimmed, lower-cased, and without a "+suffix" in the
-- local part when both the local part and the domain are non-empty. Same rule as the client's.
create or replace function public.canonical_signup_email(p_email text)
returns text
language plpgsql
immutable
parallel safe
set search_path = ''
as $$
declare
  v text := lower(regexp_replace(coalesce(p_email, ''), '^\s+|\s+$', '', 'g'));
  at_pos int := position('@' in v);
  local_part text;
  domain_part text;
  plus_pos int;
begin
  if at_pos = 0 then
    return v;
  end if;
  local_part := substr(v, 1, at_pos - 1);
  domain_part := substr(v, at_pos + 1);
  if local_part = '' or domain_part = '' then
    return v;
  end if;
  plus_pos := position('+' in local_part);
  if plus_pos > 0 then
    local_part := substr(local_part, 1, plus_pos - 1);
  end if;
  return local_part || '@' || domain_part;
end;
$$;

create index if not exists users_canonical_signup_email_idx
  on public.users (public.canonical_signup_email(email));

create index if not exists users_username_lower_idx
  on public.users (lower(username));

-- Sign-in by username: the account's e-mail address, or null when there is no such user.
create or replace function public.lookup_login_email_by_username(p_username text)
returns text
language sql
stable
security definer
set search_path = ''
as $$
  select u.email
  from public.users u
  where lower(u.username) = lower(btrim(p_username))
    and coalesce(btrim(p_username), '') <> ''
  order by u.id
  limit 1;
$$;

-- True when an account exists whose address has the same canonical form as p_email.
create or replace function public.signup_email_in_use(p_email text)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
  with wanted as (select public.canonical_signup_email(p_email) as email)
  select exists (
    select 1
    from wanted w
    join public.users u on public.canonical_signup_email(u.email) = w.email
    where position('@' in w.email) > 0
      and substr(w.email, position('@' in w.email) + 1) <> ''
  );
$$;

-- True when the username is taken, ignoring case.
create or replace function public.signup_username_in_use(p_username text)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
  select exists (
    select 1 from public.users u where lower(u.username) = lower(btrim(p_username))
  );
$$;

revoke all on function public.lookup_login_email_by_username(text) from public;
revoke all on function public.signup_email_in_use(text) from public;
revoke all on function public.signup_username_in_use(text) from public;
grant execute on function public.lookup_login_email_by_username(text) to anon, authenticated;
grant execute on function public.signup_email_in_use(text) to anon, authenticated;
grant execute on function public.signup_username_in_use(text) to anon, authenticated;
grant execute on function public.canonical_signup_email(text) to anon, authenticated;
