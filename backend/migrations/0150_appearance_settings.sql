-- Appearance settings of a user: the theme id kept with the account and the appearance source switch.
--
--   * users.app_theme: one of the theme ids (written by the user, directly or through upsert_my_user_settings);
--   * users.use_server_theme: the appearance source switch (null until the user first changes it); private to
--     the user, written only through set_my_server_appearance_preference.

create function public.is_app_theme_id(p_id text) returns boolean
language sql immutable set search_path = '' as $$
  select p_id in ('default', 'dark', 'light', 'synthwave', 'native_frosted', 'clear', 'hakerman', 'custom')
$$;
grant execute on function public.is_app_theme_id(text) to anon, authenticated, service_role;

-- Older rows keep what they hold; every new value is checked.
alter table public.users add constraint users_app_theme_check
  check (app_theme is null or public.is_app_theme_id(app_theme)) not valid;

alter table public.users add column use_server_theme boolean;

-- Both readers answer one object (no row without a signed-in user).
create function public.get_my_user_settings() returns jsonb
language sql stable security definer set search_path = '' as $$
  select jsonb_build_object('app_theme', u.app_theme) from public.users u where u.auth_id = auth.uid()
$$;

create function public.upsert_my_user_settings(p_app_theme text) returns void
language plpgsql volatile security definer set search_path = '' as $$
begin
  if auth.uid() is null then
    raise exception 'Sign in to save settings.' using errcode = '42501';
  end if;
  if p_app_theme is null or not public.is_app_theme_id(p_app_theme) then
    raise exception 'Unknown theme.' using errcode = '22023';
  end if;
  update public.users set app_theme = p_app_theme where auth_id = auth.uid();
end;
$$;

create function public.get_my_server_appearance_preference() returns jsonb
language sql stable security definer set search_path = '' as $$
  select jsonb_build_object('use_server_theme', u.use_server_theme) from public.users u where u.auth_id = auth.uid()
$$;

create function public.set_my_server_appearance_preference(p_use_server_theme boolean) returns void
language plpgsql volatile security definer set search_path = '' as $$
begin
  if auth.uid() is null then
    raise exception 'Sign in to save settings.' using errcode = '42501';
  end if;
  if p_use_server_theme is null then
    raise exception 'Choose server or personal appearance.' using errcode = '22023';
  end if;
  update public.users set use_server_theme = p_use_server_theme where auth_id = auth.uid();
end;
$$;

revoke all on function public.get_my_user_settings(), public.upsert_my_user_settings(text),
  public.get_my_server_appearance_preference(), public.set_my_server_appearance_preference(boolean) from public;
grant execute on function public.get_my_user_settings(), public.upsert_my_user_settings(text),
  public.get_my_server_appearance_preference(), public.set_my_server_appearance_preference(boolean)
  to authenticated, service_role;
