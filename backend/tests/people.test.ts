// Friendships and presence on the local Backend with the real client library: every move of the state
// table, who reads which rows, blocks, the search procedure, invisible presence and the public profile feed.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { startBackend, type Backend } from './harness';

type Row = Record<string, any>;

let backend: Backend;
let admin: SupabaseClient;
const users: Record<string, { id: string; client: SupabaseClient }> = {};
const channels: RealtimeChannel[] = [];

async function must<T>(query: PromiseLike<{ data: T; error: any }>): Promise<NonNullable<T>> {
  const { data, error } = await query;
  if (error) throw error;
  return data as NonNullable<T>;
}

const pair = (a: string, b: string) => `and(requester_id.eq.${a},recipient_id.eq.${b}),and(requester_id.eq.${b},recipient_id.eq.${a})`;

function rowsBetween(as: string, a: string, b: string) {
  return must(users[as].client.from('friendships').select('id, requester_id, recipient_id, status, updated_at').or(pair(users[a].id, users[b].id))) as Promise<Row[]>;
}

async function clearAll() {
  await must(admin.from('friendships').delete().gt('id', 0));
}

function request(from: string, to: string, status = 'pending') {
  return users[from].client.from('friendships').insert({ requester_id: users[from].id, recipient_id: users[to].id, status }).select('*').single();
}

beforeAll(async () => {
  backend = await startBackend();
  admin = backend.client({ serviceRole: true });
  for (const name of ['anna', 'bert', 'cleo']) {
    const { id, client } = await backend.signedInUser(`${name}@example.com`, 'Pass-word-123!', { username: name, display_name: name });
    users[name] = { id, client };
  }
});

afterAll(async () => {
  for (const ch of channels) await ch.unsubscribe();
  for (const u of Object.values(users)) u.client.realtime.disconnect();
  await backend?.stop();
});

describe('friendship states', () => {
  it('moves through the state table row by row, as each side may', async () => {
    await clearAll();
    // no row → pending (A sends)
    const sent = (await must(request('anna', 'bert'))) as Row;
    expect(sent).toMatchObject({ requester_id: users.anna.id, recipient_id: users.bert.id, status: 'pending', updated_at: null });
    // the requester cannot accept their own request; the update touches nothing
    await must(users.anna.client.from('friendships').update({ status: 'accepted' }).eq('id', sent.id));
    expect((await rowsBetween('anna', 'anna', 'bert'))[0].status).toBe('pending');
    // pending → accepted (B accepts by id); the acceptance time is set
    await must(users.bert.client.from('friendships').update({ status: 'accepted', updated_at: new Date().toISOString() }).eq('id', sent.id));
    const accepted = (await rowsBetween('bert', 'anna', 'bert'))[0];
    expect(accepted.status).toBe('accepted');
    expect(accepted.updated_at).not.toBeNull();
    // accepted → no row (remove friend, either side, both directions)
    await must(users.bert.client.from('friendships').delete().or(pair(users.bert.id, users.anna.id)));
    expect(await rowsBetween('anna', 'anna', 'bert')).toEqual([]);

    // pending → no row (B declines) and (A cancels)
    const again = (await must(request('anna', 'bert'))) as Row;
    await must(users.bert.client.from('friendships').delete().eq('id', again.id));
    expect(await rowsBetween('anna', 'anna', 'bert')).toEqual([]);
    const third = (await must(request('anna', 'bert'))) as Row;
    await must(users.anna.client.from('friendships').delete().eq('id', third.id));
    expect(await rowsBetween('bert', 'anna', 'bert')).toEqual([]);

    // any → blocked by A (delete every row between them, then insert the block)
    await must(request('bert', 'anna'));
    await must(users.anna.client.from('friendships').delete().or(pair(users.anna.id, users.bert.id)));
    const block = (await must(request('anna', 'bert', 'blocked'))) as Row;
    expect((await rowsBetween('bert', 'anna', 'bert')).map((r) => [r.requester_id, r.status])).toEqual([[users.anna.id, 'blocked']]);
    // the blocked user can neither lift the block nor turn it into a friendship
    await must(users.bert.client.from('friendships').delete().eq('id', block.id));
    await must(users.bert.client.from('friendships').update({ status: 'accepted' }).eq('id', block.id));
    expect((await rowsBetween('anna', 'anna', 'bert'))[0].status).toBe('blocked');
    // blocked by A → no row (A unblocks by id)
    await must(users.anna.client.from('friendships').delete().eq('id', block.id));
    expect(await rowsBetween('anna', 'anna', 'bert')).toEqual([]);
  });

  it('refuses a second request between the same two users, in either direction, with 23505', async () => {
    await clearAll();
    await must(request('anna', 'bert'));
    for (const [from, to] of [['anna', 'bert'], ['bert', 'anna']]) {
      const { error } = await request(from, to);
      expect(error?.code).toBe('23505');
    }
    expect(await rowsBetween('anna', 'anna', 'bert')).toHaveLength(1);
  });

  it('refuses a friend request to a user who blocked the sender, with a clear message', async () => {
    await clearAll();
    await must(request('anna', 'bert', 'blocked'));
    const { error } = await request('bert', 'anna');
    expect(error?.code).toBe('42501');
    expect(error?.message).toBe('You cannot send a friend request to this user.');
    expect((await rowsBetween('anna', 'anna', 'bert')).map((r) => r.status)).toEqual(['blocked']);
    // Whether one user blocked another is told only to the two of them.
    const asked = (as: string) => must(users[as].client.rpc('has_blocked', { p_blocker: users.anna.id, p_other: users.bert.id }));
    expect([await asked('anna'), await asked('bert'), await asked('cleo')]).toEqual([true, true, false]);
  });

  it('rejects forged rows: requests in another user\'s name, accepted rows, requests to oneself', async () => {
    await clearAll();
    const forged = await users.cleo.client.from('friendships').insert({ requester_id: users.anna.id, recipient_id: users.bert.id, status: 'pending' });
    expect(forged.error?.code).toBe('42501');
    const accepted = await request('cleo', 'anna', 'accepted');
    expect(accepted.error?.code).toBe('42501');
    const self = await request('cleo', 'cleo');
    expect(self.error?.code).toBe('23514');
    expect(await rowsBetween('anna', 'anna', 'bert')).toEqual([]);
  });

  it('shows a third user none of the pair\'s rows, and lets them change none', async () => {
    await clearAll();
    const row = (await must(request('anna', 'bert'))) as Row;
    expect(await must(users.cleo.client.from('friendships').select('*'))).toEqual([]);
    const { count } = await users.cleo.client.from('friendships').select('*', { count: 'exact', head: true }).eq('recipient_id', users.bert.id);
    expect(count).toBe(0);
    await must(users.cleo.client.from('friendships').update({ status: 'accepted' }).eq('id', row.id));
    await must(users.cleo.client.from('friendships').delete().eq('id', row.id));
    expect((await rowsBetween('bert', 'anna', 'bert')).map((r) => r.status)).toEqual(['pending']);
    // the pending count the recipient's badge reads
    const incoming = await users.bert.client.from('friendships').select('*', { count: 'exact', head: true }).eq('status', 'pending').eq('recipient_id', users.bert.id);
    expect(incoming.count).toBe(1);
  });
});

describe('presence and profiles', () => {
  it('shows an invisible user as offline to others and as invisible to themself', async () => {
    const seen = new Date().toISOString();
    await must(users.anna.client.from('users').update({ presence: 'invisible', last_seen: seen }).eq('auth_id', users.anna.id));
    const own = (await must(users.anna.client.from('users').select('presence, last_seen').eq('auth_id', users.anna.id).single())) as Row;
    expect(own.presence).toBe('invisible');
    expect(own.last_seen).not.toBeNull();
    const ownProfile = (await must(users.anna.client.from('user_profiles').select('presence').eq('auth_id', users.anna.id).single())) as Row;
    expect(ownProfile.presence).toBe('invisible');
    const other = (await must(users.bert.client.from('user_profiles').select('presence, last_seen').eq('auth_id', users.anna.id).single())) as Row;
    expect(other).toEqual({ presence: null, last_seen: null });
    // and back to dnd: others see it
    await must(users.anna.client.from('users').update({ presence: 'dnd', last_seen: seen }).eq('auth_id', users.anna.id));
    const after = (await must(users.bert.client.from('user_profiles').select('presence, last_seen').eq('auth_id', users.anna.id).single())) as Row;
    expect(after.presence).toBe('dnd');
    expect(after.last_seen).not.toBeNull();
  });

  it('keeps other users\' private columns private', async () => {
    expect(await must(users.bert.client.from('users').select('*').eq('auth_id', users.anna.id))).toEqual([]);
    const { error } = await users.bert.client.from('user_profiles').select('email').eq('auth_id', users.anna.id);
    expect(error).not.toBeNull();
    const update = await must(users.bert.client.from('users').update({ presence: 'online' }).eq('auth_id', users.anna.id).select('auth_id'));
    expect(update).toEqual([]);
  });

  it('searches usernames literally and e-mail addresses only whole, never returning the caller', async () => {
    const search = async (q: string) => ((await must(users.anna.client.rpc('search_user_profiles', { p_query: q }))) as Row[]).map((r) => r.username);
    expect(await search('ber')).toEqual(['bert']);
    expect(await search('anna')).toEqual([]);
    expect(await search('%')).toEqual([]);
    expect(await search('_e')).toEqual([]);
    expect(await search('e,(')).toEqual([]);
    expect(await search('bert@example.com')).toEqual(['bert']);
    expect(await search('BERT@EXAMPLE.COM')).toEqual(['bert']);
    expect(await search('@example.com')).toEqual([]);
    expect(await search('example')).toEqual([]);
    const rows = (await must(users.anna.client.rpc('search_user_profiles', { p_query: 'cleo' }))) as Row[];
    expect(Object.keys(rows[0]).sort()).toEqual(['auth_id', 'avatar_url', 'display_name', 'last_seen', 'presence', 'status_message', 'tier', 'username']);
  });

  it('feeds changed public profiles to related users only, without private columns, hiding an invisible presence', async () => {
    await clearAll();
    await must(users.anna.client.from('users').update({ presence: 'online', last_seen: new Date().toISOString() }).eq('auth_id', users.anna.id));
    await must(request('anna', 'bert'));
    const got: Record<string, Row[]> = { bert: [], cleo: [], bertUsers: [] };
    const listen = (name: string, key: string, table: string) =>
      new Promise<void>((resolve, reject) => {
        const ch = users[name].client
          .channel(`${key}-${Date.now()}`)
          .on('postgres_changes' as never, { event: 'UPDATE', schema: 'public', table } as never, (p: { new: Row }) => got[key].push(p.new))
          .subscribe((status, err) => (status === 'SUBSCRIBED' ? resolve() : status !== 'CLOSED' && reject(err ?? new Error(status))));
        channels.push(ch);
      });
    await listen('bert', 'bert', 'public_profiles');
    await listen('cleo', 'cleo', 'public_profiles');
    await listen('bert', 'bertUsers', 'users');

    await must(users.anna.client.from('users').update({ display_name: 'Anna Live' }).eq('auth_id', users.anna.id));
    await must(users.anna.client.from('users').update({ presence: 'invisible' }).eq('auth_id', users.anna.id));
    // the marker: cleo's own change reaches cleo, so anything of anna's would have arrived by then
    await must(users.cleo.client.from('users').update({ display_name: 'Cleo Marker' }).eq('auth_id', users.cleo.id));
    const start = Date.now();
    while ((got.bert.length < 2 || got.cleo.length < 1) && Date.now() - start < 10_000) await new Promise((r) => setTimeout(r, 25));

    expect(got.bert.map((r) => [r.auth_id, r.display_name, r.presence, r.last_seen])).toEqual([
      [users.anna.id, 'Anna Live', 'online', expect.any(String)],
      [users.anna.id, 'Anna Live', null, null],
    ]);
    expect(got.bert.every((r) => !('email' in r) && !('token_balance' in r))).toBe(true);
    expect(got.cleo.map((r) => r.auth_id)).toEqual([users.cleo.id]);
    expect(got.bertUsers).toEqual([]);
  });
});
