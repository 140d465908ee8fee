-- Token purchases: a checkout started by create-platform-checkout is a row of token_purchases; the payment
-- provider's confirmation (the local payment page, or a provider's webhook on a hosted project) completes it
-- through complete_token_purchase, which credits users.token_balance exactly once and records the movement
-- in token_ledger. Spending procedures of the token economy add their own ledger rows.
create table public.token_purchases (
  id text primary key check (length(id) >= 22),  -- random: the payment page's address carries it
  user_id uuid not null references public.users (auth_id) on delete cascade,
  kind text not null check (kind = 'platform_token_pack'),
  plan_key text not null,
  server_id bigint,
  quantity integer not null check (quantity between 1 and 100000),
  amount_cents integer not null check (amount_cents >= 0),
  currency text not null default 'usd',
  success_url text not null,
  cancel_url text not null,
  provider text not null,
  provider_ref text,
  status text not null default 'pending' check (status in ('pending', 'paid', 'canceled')),
  created_at timestamptz not null default now(),
  expires_at timestamptz not null default now() + interval '1 day',
  completed_at timestamptz
);
create index token_purchases_user on public.token_purchases (user_id, created_at desc);

create table public.token_ledger (
  id bigint generated always as identity primary key,
  user_id uuid not null references public.users (auth_id) on delete cascade,
  delta integer not null,
  balance_after integer not null check (balance_after >= 0),
  reason text not null,  -- 'purchase'; the spending procedures add theirs
  purchase_id text unique references public.token_purchases (id),
  created_at timestamptz not null default now()
);
create index token_ledger_user on public.token_ledger (user_id, created_at desc);

alter table public.token_purchases enable row level security;
alter table public.token_ledger enable row level security;
create policy token_purchases_own on public.token_purchases for select to authenticated using (user_id = auth.uid());
create policy token_ledger_own on public.token_ledger for select to authenticated using (user_id = auth.uid());
grant select on public.token_purchases, public.token_ledger to authenticated;
grant all on public.token_purchases, public.token_ledger to service_role;

-- Completes a pending, unexpired purchase: credits its tokens once. Completing it again, or a canceled or
-- expired one, changes nothing; the answer says what the purchase is now.
create function public.complete_token_purchase(p_purchase_id text, p_provider_ref text default null)
returns table (status text, credited boolean, success_url text, cancel_url text, token_balance integer)
language plpgsql security definer set search_path = pg_catalog, public as $$
declare
  p public.token_purchases;
  bal integer;
begin
  update public.token_purchases t
     set status = 'paid', completed_at = now(), provider_ref = coalesce(p_provider_ref, t.provider_ref)
   where t.id = p_purchase_id and t.status = 'pending' and t.expires_at > now()
  returning * into p;
  if found then
    update public.users u set token_balance = u.token_balance + p.quantity where u.auth_id = p.user_id
    returning u.token_balance into bal;
    insert into public.token_ledger (user_id, delta, balance_after, reason, purchase_id)
    values (p.user_id, p.quantity, bal, 'purchase', p.id);
    return query select 'paid'::text, true, p.success_url, p.cancel_url, bal;
    return;
  end if;
  return query
    select case when t.status = 'pending' then 'expired' else t.status end, false, t.success_url, t.cancel_url,
           u.token_balance
      from public.token_purchases t join public.users u on u.auth_id = t.user_id
     where t.id = p_purchase_id;
end $$;

-- Cancels a pending purchase (nothing is credited); a paid one stays paid.
create function public.cancel_token_purchase(p_purchase_id text)
returns table (status text, success_url text, cancel_url text)
language plpgsql security definer set search_path = pg_catalog, public as $$
begin
  update public.token_purchases t set status = 'canceled', completed_at = now()
   where t.id = p_purchase_id and t.status = 'pending';
  return query select t.status, t.success_url, t.cancel_url from public.token_purchases t where t.id = p_purchase_id;
end $$;

revoke all on function public.complete_token_purchase(text, text), public.cancel_token_purchase(text) from public;
grant execute on function public.complete_token_purchase(text, text), public.cancel_token_purchase(text) to service_role;
