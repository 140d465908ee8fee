-- Server handles are unique across every server, including private ones the writer cannot see: the check asks
-- a procedure that answers only whether the handle is held by another server.
create function public.server_handle_taken(p_handle text, p_server_id bigint default null) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select p_handle is not null
     and exists (select 1 from public.servers s where s.handle = p_handle and s.id is distinct from p_server_id)
$$;
revoke all on function public.server_handle_taken(text, bigint) from public;
grant execute on function public.server_handle_taken(text, bigint) to authenticated, service_role;

create function public.servers_check_handle() returns trigger
language plpgsql set search_path = public, pg_temp as $$
begin
  if (tg_op = 'INSERT' or new.handle is distinct from old.handle) and public.server_handle_taken(new.handle, new.id) then
    raise exception 'That handle is already taken.' using errcode = '23505';
  end if;
  return new;
end $$;
create trigger servers_check_handle before insert or update of handle on public.servers
  for each row execute function public.servers_check_handle();
