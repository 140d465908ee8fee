import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { join } from 'node:path';
import type { SupabaseClient } from '@supabase/supabase-js';
import { startBackend, type Backend } from './harness';

let backend: Backend;
let alice: SupabaseClient;
let bob: SupabaseClient;
let aliceId: string;
let bobId: string;

async function signedIn(email: string, username: string) {
  const { client: c, id } = await backend.signedInUser(email, 'Pass-word-123!', { username, display_name: username });
  return { c, id };
}

beforeAll(async () => {
  backend = await startBackend({
    extraMigrations: [join(__dirname, 'fixtures/9000_rest_fixture.sql')],
    webRoot: join(__dirname, 'fixtures/web'),
  });
  ({ c: alice, id: aliceId } = await signedIn('alice@example.com', 'alice'));
  ({ c: bob, id: bobId } = await signedIn('bob@example.com', 'bob'));
  const { error } = await alice.from('fx_servers').insert([
    { name: 'alpha', is_public: true, tags: ['chat', 'games'], meta: { kind: 'a', level: 1 }, rank: 2 },
    { name: 'beta', is_public: true, tags: ['chat'], meta: { kind: 'b' }, rank: null },
    { name: 'gamma, with comma', is_public: true, tags: [], meta: {}, rank: 1 },
    { name: 'hidden', is_public: false, tags: [], meta: {}, rank: 3 },
  ]);
  if (error) throw error;
});
afterAll(async () => {
  await backend?.stop();
});

const names = (rows: unknown) => ((rows as Array<{ name: string }> | null) ?? []).map((r) => r.name);

describe('reads', () => {
  it('applies the filter operators, logic trees, order and ranges the client emits', async () => {
    const cases: Array<[string, any, string[]]> = [
      ['eq', alice.from('fx_servers').select('name').eq('name', 'alpha'), ['alpha']],
      ['neq+order', alice.from('fx_servers').select('name').neq('name', 'alpha').order('name'), ['beta', 'gamma, with comma', 'hidden']],
      ['gt', alice.from('fx_servers').select('name').gt('rank', 1).order('rank'), ['alpha', 'hidden']],
      ['lte', alice.from('fx_servers').select('name').lte('rank', 1), ['gamma, with comma']],
      ['like', alice.from('fx_servers').select('name').like('name', '%amm%'), ['gamma, with comma']],
      ['ilike', alice.from('fx_servers').select('name').ilike('name', 'ALP%'), ['alpha']],
      ['is null', alice.from('fx_servers').select('name').is('rank', null), ['beta']],
      ['in with reserved chars', alice.from('fx_servers').select('name').in('name', ['beta', 'gamma, with comma']).order('name'), ['beta', 'gamma, with comma']],
      ['in empty', alice.from('fx_servers').select('name').in('name', []), []],
      ['cs array', alice.from('fx_servers').select('name').contains('tags', ['games']), ['alpha']],
      ['cs json', alice.from('fx_servers').select('name').contains('meta', { kind: 'b' }), ['beta']],
      ['cd array', alice.from('fx_servers').select('name').containedBy('tags', ['chat']).order('name'), ['beta', 'gamma, with comma', 'hidden']],
      ['or', alice.from('fx_servers').select('name').or('name.eq.alpha,rank.eq.1').order('name'), ['alpha', 'gamma, with comma']],
      ['or nested and', alice.from('fx_servers').select('name').or('and(rank.gte.2,is_public.is.true),name.eq.beta').order('name'), ['alpha', 'beta']],
      ['not', alice.from('fx_servers').select('name').not('rank', 'is', null).order('rank', { ascending: false }), ['hidden', 'alpha', 'gamma, with comma']],
      ['nulls first', alice.from('fx_servers').select('name').order('rank', { ascending: true, nullsFirst: true }).limit(2), ['beta', 'gamma, with comma']],
      ['range', alice.from('fx_servers').select('name').order('name').range(1, 2), ['beta', 'gamma, with comma']],
      ['json path', alice.from('fx_servers').select('name').eq('meta->>kind', 'a'), ['alpha']],
    ];
    for (const [label, query, expected] of cases) {
      const { data, error } = await query;
      expect(error, label).toBeNull();
      expect(names(data), label).toEqual(expected);
    }
    // Row-level security: bob does not see alice's private server.
    expect(names((await bob.from('fx_servers').select('name').order('name')).data)).not.toContain('hidden');
  });

  it('returns counts, aliases, casts, single and maybe-single objects', async () => {
    const { data, count, error } = await alice
      .from('fx_servers')
      .select('title:name, rank::text, kind:meta->>kind', { count: 'exact' })
      .order('name')
      .limit(1);
    expect(error).toBeNull();
    expect(count).toBe(4);
    expect(data).toEqual([{ title: 'alpha', rank: '2', kind: 'a' }]);

    const head = await alice.from('fx_servers').select('*', { count: 'exact', head: true }).eq('is_public', true);
    expect(head.count).toBe(3);

    expect((await alice.from('fx_servers').select('name').eq('name', 'beta').single()).data).toEqual({ name: 'beta' });
    const none = await alice.from('fx_servers').select('name').eq('name', 'nope').single();
    expect(none.error?.code).toBe('PGRST116');
    const many = await alice.from('fx_servers').select('name').single();
    expect(many.error?.code).toBe('PGRST116');
    expect((await alice.from('fx_servers').select('name').eq('name', 'nope').maybeSingle()).data).toBeNull();
  });

  it('embeds related rows through foreign keys, including through the profile view', async () => {
    const { data: alpha } = await alice.from('fx_servers').select('id').eq('name', 'alpha').single();
    await alice.from('fx_members').insert({ server_id: alpha!.id, user_id: aliceId, role: 'owner' });
    await bob.from('fx_members').insert({ server_id: alpha!.id, user_id: bobId });

    const { data, error } = await bob
      .from('fx_members')
      .select('role, user_id, user_profiles(username, display_name), fx_servers(name)')
      .eq('server_id', alpha!.id)
      .order('id');
    expect(error).toBeNull();
    expect(data).toEqual([
      { role: 'owner', user_id: aliceId, user_profiles: { username: 'alice', display_name: 'alice' }, fx_servers: { name: 'alpha' } },
      { role: 'member', user_id: bobId, user_profiles: { username: 'bob', display_name: 'bob' }, fx_servers: { name: 'alpha' } },
    ]);

    const { data: servers } = await bob
      .from('fx_servers')
      .select('name, members:fx_members(role)')
      .order('name')
      .order('role', { referencedTable: 'members', ascending: false });
    expect(servers?.[0]).toEqual({ name: 'alpha', members: [{ role: 'owner' }, { role: 'member' }] });
    expect(servers?.[1]).toEqual({ name: 'beta', members: [] });

    const { data: withOwner } = await bob.from('fx_servers').select('name, fx_members!inner(role)').eq('fx_members.role', 'owner');
    expect(names(withOwner)).toEqual(['alpha']);

    const bad = await bob.from('fx_servers').select('name, fx_read_state(*)');
    expect(bad.error?.code).toBe('PGRST200');
    expect(bad.status).toBe(400);
  });
});

describe('writes', () => {
  it('reports a duplicate insert as 23505 and returns the representation', async () => {
    const { data, error } = await alice.from('fx_servers').insert({ name: 'delta' }).select('name, owner_id').single();
    expect(error).toBeNull();
    expect(data).toEqual({ name: 'delta', owner_id: aliceId });
    const dup = await alice.from('fx_servers').insert({ name: 'delta' });
    expect(dup.error?.code).toBe('23505');
    expect(dup.status).toBe(409);
    // Row-level security refuses writes for others' rows.
    const forged = await bob.from('fx_servers').insert({ name: 'forged', owner_id: aliceId });
    expect(forged.error?.code).toBe('42501');
  });

  it('upserts with on_conflict, merging or ignoring duplicates', async () => {
    const t0 = '2024-01-01T00:00:00.000Z';
    const t1 = '2024-02-01T00:00:00.000Z';
    let r = await alice.from('fx_read_state').upsert({ user_id: aliceId, channel_id: '7', last_read_at: t0 }, { onConflict: 'user_id,channel_id' });
    expect(r.error).toBeNull();
    r = await alice.from('fx_read_state').upsert({ user_id: aliceId, channel_id: 7, last_read_at: t1 }, { onConflict: 'user_id,channel_id' });
    expect(r.error).toBeNull();
    let rows = (await alice.from('fx_read_state').select('channel_id, last_read_at')).data!;
    expect(rows).toHaveLength(1);
    expect(new Date(rows[0].last_read_at).toISOString()).toBe(t1);

    r = await alice
      .from('fx_read_state')
      .upsert([{ user_id: aliceId, channel_id: 7, last_read_at: t0 }, { user_id: aliceId, channel_id: 8, last_read_at: t0 }], {
        onConflict: 'user_id,channel_id',
        ignoreDuplicates: true,
      });
    expect(r.error).toBeNull();
    rows = (await alice.from('fx_read_state').select('channel_id, last_read_at').order('channel_id')).data!;
    expect(rows.map((x) => x.channel_id)).toEqual([7, 8]);
    expect(new Date(rows[0].last_read_at).toISOString()).toBe(t1);
  });

  it('updates and deletes only the filtered rows it may change', async () => {
    // Bulk inserts send missing keys as nulls unless defaults are asked for.
    const rows = [{ name: 'epsilon', rank: 4 }, { name: 'zeta', is_public: true }];
    const nulls = await alice.from('fx_servers').insert(rows);
    expect(nulls.error?.code).toBe('23502');
    const { error } = await alice.from('fx_servers').insert(rows, { defaultToNull: false });
    expect(error).toBeNull();
    const up = await alice.from('fx_servers').update({ rank: 9 }).eq('name', 'epsilon').select('name, rank');
    expect(up.data).toEqual([{ name: 'epsilon', rank: 9 }]);
    const byBob = await bob.from('fx_servers').update({ rank: 0 }).eq('name', 'zeta').select();
    expect(byBob.data).toEqual([]);
    const del = await alice.from('fx_servers').delete().in('name', ['epsilon', 'zeta']).select('name');
    expect(names(del.data).sort()).toEqual(['epsilon', 'zeta']);
    const minimal = await alice.from('fx_servers').delete().eq('name', 'nothing');
    expect(minimal.status).toBe(204);
  });

  it('answers malformed queries with 400 and changes nothing', async () => {
    const before = (await alice.from('fx_servers').select('name, rank').order('name')).data;
    const attempts: Array<[string, any, string]> = [
      ['bad value', alice.from('fx_servers').update({ rank: 1 }).eq('id', 'not-a-number'), '22P02'],
      ['bad operator', alice.from('fx_servers').delete().filter('rank', 'drop', '1'), 'PGRST100'],
      ['unknown column', alice.from('fx_servers').delete().eq('no_such_column', 1), '42703'],
      ['unknown body column', alice.from('fx_servers').update({ evil: 1 }).eq('name', 'alpha'), 'PGRST204'],
      ['injection in identifier', alice.from('fx_servers').delete().eq('rank"; drop table fx_servers; --', 1), 'PGRST100'],
      ['unknown quoted identifier', alice.from('fx_servers').delete().eq('rank;drop_table', 1), '42703'],
      ['injection in value', alice.from('fx_servers').update({ rank: 5 }).eq('name', "x' or '1'='1"), ''],
      ['bad logic tree', alice.from('fx_servers').delete().or('rank.eq.1,(name.eq.x'), 'PGRST100'],
      ['bad cast', alice.from('fx_servers').select('name::text;drop'), 'PGRST100'],
      ['limited delete', alice.from('fx_servers').delete().eq('is_public', true).limit(1), 'PGRST100'],
      ['type error in bulk insert', alice.from('fx_servers').insert([{ name: 'ok1' }, { name: 'ok2', rank: 'high' }]), '22P02'],
    ];
    for (const [label, q, code] of attempts) {
      const { error, status } = await q;
      if (code) {
        expect(error?.code, label).toBe(code);
        expect(status, label).toBe(400);
      } else {
        expect(error, label).toBeNull();
      }
    }
    expect((await alice.from('fx_servers').select('name, rank').order('name')).data).toEqual(before);
    const missing = await alice.from('no_such_table').select('*');
    expect(missing.error?.code).toBe('PGRST205');
    expect(missing.status).toBe(404);
  });
});

describe('rpc', () => {
  it('calls functions with named arguments and defaults, and reports missing ones as PGRST202', async () => {
    expect((await alice.rpc('fx_add', { p_a: 2 })).data).toBe(3);
    expect((await alice.rpc('fx_add', { p_a: 2, p_b: 5 })).data).toBe(7);
    const missing = await alice.rpc('no_such_function', { p_x: 1 });
    expect(missing.error?.code).toBe('PGRST202');
    expect(missing.status).toBe(404);
    const wrongArgs = await alice.rpc('fx_add', { p_b: 1 });
    expect(wrongArgs.error?.code).toBe('PGRST202');

    const { data: rows } = await alice.rpc('fx_servers_named', { p_prefix: 'a' }).select('name');
    expect(rows).toEqual([{ name: 'alpha' }]);
    const { data: filtered } = await alice.rpc('fx_servers_named', { p_prefix: 'g' }).eq('rank', 1).select('name');
    expect(names(filtered)).toEqual(['gamma, with comma']);
    const { data: alphaId } = await alice.from('fx_servers').select('id').eq('name', 'alpha').single();
    const { data: byIds } = await alice.rpc('fx_servers_named', { p_prefix: '', p_ids: [alphaId!.id] });
    expect(names(byIds)).toEqual(['alpha']);

    const { data: who } = await bob.rpc('fx_whoami').single();
    expect(who).toEqual({ uid: bobId, role: 'authenticated' });
    const { data: anonWho } = await backend.client().rpc('fx_whoami').single();
    expect(anonWho).toEqual({ uid: null, role: 'anon' });

    const raised = await alice.rpc('fx_fail', { p_message: 'Transfer ownership before leaving this server.' });
    expect(raised.error?.code).toBe('P0001');
    expect(raised.error?.message).toBe('Transfer ownership before leaving this server.');
    expect((await alice.rpc('fx_add', { p_a: 1 }, { get: true })).data).toBe(2);
  });
});

describe('http', () => {
  it('refuses requests without a valid key or with a forged token', async () => {
    let res = await fetch(`${backend.url}/rest/v1/fx_servers`);
    expect(res.status).toBe(401);
    res = await fetch(`${backend.url}/rest/v1/fx_servers`, {
      headers: { apikey: backend.anonKey, authorization: `Bearer ${backend.anonKey.slice(0, -2)}xx` },
    });
    expect(res.status).toBe(401);
  });

  it('rate-limits the username lookup per client address', async () => {
    const anon = backend.client();
    const results = [];
    for (let i = 0; i < 32; i++) results.push(await anon.rpc('lookup_login_email_by_username', { p_username: 'alice' }));
    expect(results[0].data).toBe('alice@example.com');
    expect(results.at(-1)!.status).toBe(429);
  });

  it('answers CORS preflights for the client origins only', async () => {
    const pre = (origin: string) =>
      fetch(`${backend.url}/rest/v1/fx_servers`, {
        method: 'OPTIONS',
        headers: { origin, 'access-control-request-method': 'POST', 'access-control-request-headers': 'apikey, authorization, content-type, prefer' },
      });
    for (const desktop of ['https://halvane.localhost', 'halvane://localhost']) {
      const ok = await pre(desktop);
      expect(ok.headers.get('access-control-allow-origin')).toBe(desktop);
      expect(ok.headers.get('access-control-allow-headers')).toContain('prefer');
    }
    expect((await pre('https://evil.halvane.localhost')).headers.get('access-control-allow-origin')).toBeNull();
    expect((await pre(backend.url)).headers.get('access-control-allow-origin')).toBe(backend.url);
    expect((await pre('https://evil.example')).headers.get('access-control-allow-origin')).toBeNull();
  });

  it('serves the client build with the page-shell fallback and nothing outside it', async () => {
    const get = (path: string) => fetch(`${backend.url}${path}`);
    const index = await get('/');
    expect(index.headers.get('content-type')).toContain('text/html');
    expect(await index.text()).toContain('<title>shell</title>');
    expect(await (await get('/auth/callback?code=x')).text()).toContain('<title>shell</title>');
    const js = await get('/assets/app.js');
    expect(js.headers.get('content-type')).toContain('text/javascript');
    expect(js.headers.get('cache-control')).toContain('immutable');
    for (const path of ['/../../../../etc/passwd', '/%2e%2e/%2e%2e/etc/passwd', '/assets/../../../etc/hostname']) {
      const body = await (await get(path)).text();
      expect(body, path).not.toContain('root:');
      expect(body, path).toContain('<title>shell</title>');
    }
  });
});
