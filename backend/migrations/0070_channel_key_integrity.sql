-- Channel key integrity: a snapshot carries its channel key only under that key's own epoch, every write moves
-- the version on by one, and every new member of a forward-encrypted server gets a fresh readable key epoch
-- however the membership row came to be (invite, approved request, direct join).

-- ---------------------------------------------------------------------------------------------------------
-- Snapshots: the current key is recorded, under its own epoch id; versions move one step at a time
-- ---------------------------------------------------------------------------------------------------------
create function public.mls_channel_snapshots_check_key() returns trigger
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  v_key text := new.snapshot_payload ->> 'channel_key_base64';
  v_epoch_text text := new.snapshot_payload ->> 'current_key_epoch_id';
  v_epoch bigint;
begin
  if tg_op = 'UPDATE' and new.state_version is distinct from old.state_version + 1 then
    raise exception 'A snapshot write moves its version on by one.' using errcode = '40001';
  end if;
  if v_key is null then
    return new;
  end if;
  if v_epoch_text is null or v_epoch_text !~ '^[1-9][0-9]{0,17}$' then
    raise exception 'A channel key is stored with its key epoch.' using errcode = '22023';
  end if;
  v_epoch := v_epoch_text::bigint;
  if not exists (select 1 from public.channel_key_epochs e
                  where e.id = v_epoch and e.channel_id = new.channel_id and e.key_base64 = v_key) then
    raise exception 'A channel key is stored with its key epoch.' using errcode = '22023';
  end if;
  return new;
end $$;
create trigger snapshots_check_key before insert or update on public.mls_channel_state_snapshots
  for each row execute function public.mls_channel_snapshots_check_key();

-- ---------------------------------------------------------------------------------------------------------
-- New members under forward encryption
-- ---------------------------------------------------------------------------------------------------------
-- Gives every channel snapshot of the server a fresh key epoch the member may read, unless its current epoch
-- was already created since the member joined (so calling it again changes nothing).
create function public.rotate_channel_keys_for_member(p_server_id bigint, p_user_id uuid) returns void
language plpgsql volatile security definer set search_path = public, pg_temp as $$
declare
  v_joined timestamptz;
  v_snapshot record;
  v_key text;
  v_epoch bigint;
begin
  if not exists (select 1 from public.servers s where s.id = p_server_id and s.forward_encryption) then
    return;
  end if;
  select m.created_at into v_joined from public.server_members m
   where m.server_id = p_server_id and m.user_id = p_user_id;
  if v_joined is null then
    return;
  end if;
  for v_snapshot in
    select sn.id, sn.channel_id, sn.snapshot_payload ->> 'current_key_epoch_id' as epoch_text
      from public.mls_channel_state_snapshots sn where sn.server_id = p_server_id
     order by sn.id for update
  loop
    if v_snapshot.epoch_text ~ '^[1-9][0-9]{0,17}$' and exists (
         select 1 from public.channel_key_epochs e
          where e.id = v_snapshot.epoch_text::bigint and e.channel_id = v_snapshot.channel_id
            and e.created_at >= v_joined) then
      continue;
    end if;
    v_key := encode(gen_random_bytes(32), 'base64');
    insert into public.channel_key_epochs (channel_id, server_id, key_base64, created_by)
    values (v_snapshot.channel_id, p_server_id, v_key, auth.uid())
    returning id into v_epoch;
    update public.mls_channel_state_snapshots
       set snapshot_payload = coalesce(snapshot_payload, '{}'::jsonb)
                              || jsonb_build_object('channel_key_base64', v_key, 'current_key_epoch_id', v_epoch),
           state_version = state_version + 1
     where id = v_snapshot.id;
  end loop;
end $$;
revoke all on function public.rotate_channel_keys_for_member(bigint, uuid) from public;

create or replace function public.handle_server_join_key_access(p_server_id bigint, p_new_user_id uuid) returns void
language plpgsql volatile security definer set search_path = public, pg_temp as $$
begin
  if p_new_user_id is distinct from auth.uid() and not public.is_server_manager(p_server_id) then
    raise exception 'Not allowed.' using errcode = '42501';
  end if;
  if not exists (select 1 from public.server_members m where m.server_id = p_server_id and m.user_id = p_new_user_id) then
    raise exception 'Not a member of this server.' using errcode = '42501';
  end if;
  perform public.rotate_channel_keys_for_member(p_server_id, p_new_user_id);
end $$;

-- Every membership row runs the step, so no way of joining skips it.
create function public.server_members_key_access() returns trigger
language plpgsql security definer set search_path = public, pg_temp as $$
begin
  perform public.rotate_channel_keys_for_member(new.server_id, new.user_id);
  return null;
end $$;
create trigger server_members_key_access after insert on public.server_members
  for each row execute function public.server_members_key_access();
revoke all on function public.server_members_key_access(), public.mls_channel_snapshots_check_key() from public;
