-- Account look-ups before sign-in. The procedures themselves (lookup_login_email_by_username,
-- signup_email_in_use, signup_username_in_use) are part of the base schema; this makes the e-mail
-- pre-check an index look-up instead of a scan of every account.

create index if not exists auth_users_canonical_signup_email_idx
  on auth.users (public.canonical_signup_email(email));
