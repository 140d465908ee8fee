-- Every appearance value a client can store is checked: theme ids, option ids of the appearance record, its
-- switches, and its image addresses (the server's own background objects, or the writer's own background
-- objects in "avatars"). A server's published theme also needs the guild tier that unlocks it.

-- Is p_url empty, or the public address of an allowed background object?
create function public.is_allowed_background_address(p_url jsonb, p_server_id bigint) returns boolean
language sql stable set search_path = '' as $$
  select p_url is null or jsonb_typeof(p_url) = 'null' or (
    jsonb_typeof(p_url) = 'string'
    and char_length(p_url #>> '{}') <= 2048
    and (
      (p_server_id is not null
       and (p_url #>> '{}') ~ ('^https?://[A-Za-z0-9.:\[\]-]+/storage/v1/object/public/server-icons/'
                               || p_server_id::text || '/background-(desktop|mobile)-[0-9]{1,16}\.(png|webp|jpg)$'))
      or (auth.uid() is not null
          and (p_url #>> '{}') ~ ('^https?://[A-Za-z0-9.:\[\]-]+/storage/v1/object/public/avatars/'
                                  || auth.uid()::text || '/backgrounds/(desktop|mobile)-[0-9]{1,16}\.(png|webp|jpg)$'))))
$$;

-- Is p_record an appearance record with known fields and values only? An image address kept unchanged from
-- p_previous (another manager's upload) stays allowed.
create function public.is_valid_appearance_record(p_record jsonb, p_server_id bigint, p_previous jsonb) returns boolean
language sql stable set search_path = '' as $$
  select p_record is null or (
    jsonb_typeof(p_record) = 'object'
    and pg_column_size(p_record) <= 4096
    and not exists (
      select 1 from jsonb_each(p_record) e
       where e.key not in ('backgroundId', 'customBackgroundDesktopUrl', 'customBackgroundMobileUrl', 'panelColorId',
                           'panelOpacityId', 'accentId', 'secondaryAccentId', 'headerTextId', 'textId', 'subtextId',
                           'fontId', 'motionId', 'syncThemeAcrossDevices', 'showThemeOnProfile',
                           'overrideAccountProfileAppearance'))
    and not exists (
      select 1
        from (values
          ('backgroundId', array['custom_image', 'cobblestone', 'black', 'charcoal', 'slate', 'midnight', 'synthwave',
                                 'light', 'terminal', 'frosted', 'clear']),
          ('panelColorId', array['black', 'charcoal', 'slate', 'midnight', 'light', 'terminal']),
          ('panelOpacityId', array['solid', 'high', 'medium', 'low', 'clear']),
          ('accentId', array['orange', 'green', 'blue', 'violet', 'pink', 'red', 'gold', 'white']),
          ('secondaryAccentId', array['orange', 'green', 'blue', 'violet', 'pink', 'red', 'gold', 'white']),
          ('headerTextId', array['bright', 'default', 'soft', 'muted', 'faint', 'terminal', 'amber', 'dark']),
          ('textId', array['bright', 'default', 'soft', 'muted', 'faint', 'terminal', 'amber', 'dark']),
          ('subtextId', array['bright', 'default', 'soft', 'muted', 'faint', 'terminal', 'amber', 'dark']),
          ('fontId', array['system', 'mono']),
          ('motionId', array['none', 'terminal-type'])) as f(field, allowed)
       where p_record ? f.field
         and (jsonb_typeof(p_record -> f.field) <> 'string' or not ((p_record ->> f.field) = any (f.allowed))))
    and not exists (
      select 1 from unnest(array['syncThemeAcrossDevices', 'showThemeOnProfile', 'overrideAccountProfileAppearance']) b(field)
       where p_record ? b.field and jsonb_typeof(p_record -> b.field) <> 'boolean')
    and not exists (
      select 1 from unnest(array['customBackgroundDesktopUrl', 'customBackgroundMobileUrl']) u(field)
       where (p_record -> u.field) is distinct from (p_previous -> u.field)
         and not public.is_allowed_background_address(p_record -> u.field, p_server_id)))
$$;

-- The guild tier a theme needs: 3 (ruby) for the gold themes, 4 (diamond) for the host-backdrop themes.
create function public.server_theme_rank_needed(p_theme text) returns integer
language sql immutable set search_path = '' as $$
  select case when p_theme in ('synthwave', 'hakerman') then 3
              when p_theme in ('native_frosted', 'clear') then 4 else 1 end
$$;

create function public.guild_plan_rank(p_type text) returns integer
language sql immutable set search_path = '' as $$
  select case lower(btrim(coalesce(p_type, '')))
           when 'emerald' then 2 when 'business_lite' then 2
           when 'ruby' then 3 when 'business' then 3
           when 'diamond' then 4 when 'business_pro' then 4
           else 1 end
$$;

create function public.servers_check_look() returns trigger
language plpgsql set search_path = '' as $$
begin
  if auth.role() = 'service_role' then
    return new;
  end if;
  if tg_op = 'UPDATE' and new.theme_id is not distinct from old.theme_id
     and new.appearance_preferences is not distinct from old.appearance_preferences then
    return new;
  end if;
  if new.theme_id is not null and not public.is_app_theme_id(new.theme_id) then
    raise exception 'Unknown theme.' using errcode = '22023';
  end if;
  if new.theme_id is not null and public.guild_plan_rank(new.server_type) < public.server_theme_rank_needed(new.theme_id) then
    raise exception 'This server theme unlocks on % Guild Tier.',
      case when public.server_theme_rank_needed(new.theme_id) = 4 then 'Diamond' else 'Ruby' end
      using errcode = '42501';
  end if;
  if not public.is_valid_appearance_record(new.appearance_preferences, new.id,
                                           case when tg_op = 'UPDATE' then old.appearance_preferences end) then
    raise exception 'Invalid appearance preferences.' using errcode = '22023';
  end if;
  return new;
end;
$$;
create trigger servers_check_look before insert or update on public.servers
  for each row execute function public.servers_check_look();

-- users.app_theme is checked by its constraint; nothing else of the appearance is stored per user.

revoke all on function public.is_allowed_background_address(jsonb, bigint), public.is_valid_appearance_record(jsonb, bigint, jsonb),
  public.server_theme_rank_needed(text), public.guild_plan_rank(text), public.servers_check_look() from public;
grant execute on function public.is_allowed_background_address(jsonb, bigint), public.is_valid_appearance_record(jsonb, bigint, jsonb),
  public.server_theme_rank_needed(text), public.guild_plan_rank(text) to authenticated, service_role;
