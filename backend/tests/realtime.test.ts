import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { join } from 'node:path';
import type { RealtimeChannel, RealtimePostgresChangesPayload, SupabaseClient } from '@supabase/supabase-js';
import { startBackend, type Backend } from './harness';

type Row = Record<string, unknown>;
type Change = RealtimePostgresChangesPayload<Row>;

let backend: Backend;
let alice: SupabaseClient;
let bob: SupabaseClient;
const channels: RealtimeChannel[] = [];

async function signedIn(email: string, username: string) {
  return (await backend.signedInUser(email, 'Pass-word-123!', { username, display_name: username })).client;
}

async function until(cond: () => boolean, what: string, ms = 10_000) {
  const start = Date.now();
  while (!cond()) {
    if (Date.now() - start > ms) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Subscribes one listener per binding and collects what each receives.
async function listen(client: SupabaseClient, name: string, bindings: Array<{ event: string; table: string; filter?: string }>) {
  const got: Change[][] = bindings.map(() => []);
  let ch = client.channel(name);
  bindings.forEach((b, i) => {
    ch = ch.on('postgres_changes' as never, { schema: 'public', ...b } as never, (p: Change) => got[i].push(p));
  });
  await new Promise<void>((resolve, reject) =>
    ch.subscribe((status, err) => (status === 'SUBSCRIBED' ? resolve() : status !== 'CLOSED' && reject(err ?? new Error(status)))),
  );
  channels.push(ch);
  return got;
}

beforeAll(async () => {
  backend = await startBackend({ extraMigrations: [join(__dirname, 'fixtures/9100_realtime_fixture.sql')] });
  alice = await signedIn('alice@example.com', 'alice');
  bob = await signedIn('bob@example.com', 'bob');
});
afterAll(async () => {
  for (const ch of channels) await ch.unsubscribe();
  alice?.realtime.disconnect();
  bob?.realtime.disconnect();
  await backend?.stop();
});

describe('row changes', () => {
  it('reach each subscriber only for rows and columns it may read, filtered, in order', async () => {
    const [bobAll, bobLobby] = await listen(bob, 'bob-posts', [
      { event: '*', table: 'rt_posts' },
      { event: 'INSERT', table: 'rt_posts', filter: 'room=eq.lobby' },
    ]);
    const [bobSecrets] = await listen(bob, 'bob-secrets', [{ event: '*', table: 'rt_secrets' }]);
    const [aliceAll] = await listen(alice, 'alice-posts', [{ event: '*', table: 'rt_posts' }]);

    const ins = async (row: Row) => {
      // hidden_note is not selectable, so the insert returns nothing and the id is looked up after.
      expect((await alice.from('rt_posts').insert(row)).error).toBeNull();
      const { data, error } = await alice.from('rt_posts').select('id').eq('body', row.body as string).single();
      if (error) throw error;
      return (data as { id: number }).id;
    };
    const lobby = await ins({ room: 'lobby', body: 'hi', hidden_note: 'not for realtime' });
    const priv = await ins({ room: 'private', body: 'mine' });
    await ins({ room: 'other', body: 'elsewhere' });
    expect((await alice.from('rt_secrets').insert({ body: 'psst' })).error).toBeNull();
    expect((await alice.from('rt_posts').update({ body: 'hi again' }).eq('id', lobby)).error).toBeNull();
    expect((await alice.from('rt_posts').delete().eq('id', priv)).error).toBeNull();
    expect((await alice.from('rt_posts').delete().eq('id', lobby)).error).toBeNull();
    await ins({ room: 'lobby', body: 'end' });

    await until(() => bobAll.some((c) => c.eventType === 'INSERT' && c.new.body === 'end'), "bob's last event");
    await until(() => aliceAll.some((c) => c.eventType === 'INSERT' && c.new.body === 'end'), "alice's last event");
    const summary = (list: Change[]) =>
      list.map((c) => `${c.eventType} ${((c.eventType === 'DELETE' ? c.old : c.new) as Row).room} ${(c.new as Row).body ?? ''}`);
    expect(summary(bobAll)).toEqual([
      'INSERT lobby hi',
      'INSERT other elsewhere',
      'UPDATE lobby hi again',
      'DELETE lobby ',
      'INSERT lobby end',
    ]);
    expect(summary(aliceAll)).toEqual([
      'INSERT lobby hi',
      'INSERT private mine',
      'INSERT other elsewhere',
      'UPDATE lobby hi again',
      'DELETE private ',
      'DELETE lobby ',
      'INSERT lobby end',
    ]);
    expect(summary(bobLobby)).toEqual(['INSERT lobby hi', 'INSERT lobby end']);

    const first = bobAll[0];
    expect(first.new).not.toHaveProperty('hidden_note');
    expect(first).toMatchObject({ schema: 'public', table: 'rt_posts', new: { id: lobby, room: 'lobby' } });
    expect(typeof first.commit_timestamp).toBe('string');
    expect(bobAll[2].old).toMatchObject({ id: lobby, body: 'hi' });
    expect(bobAll[3].old).toMatchObject({ id: lobby, room: 'lobby', body: 'hi again' });
    expect(bobAll[3].old).not.toHaveProperty('hidden_note');
    expect(bobSecrets).toEqual([]);
  });

  it('checks one change for subscribers of different roles, users and ended sessions alike', async () => {
    // Raw sockets joined as anon, as the service role and as a user whose session ends before the rows come.
    const rawJoin = async (key: string, token?: string) => {
      const ws = new WebSocket(`${backend.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=${key}&vsn=2.0.0`);
      const got: unknown[][] = [];
      ws.onmessage = (e) => got.push(JSON.parse(String(e.data)));
      await new Promise((resolve, reject) => ((ws.onopen = resolve), (ws.onerror = reject)));
      const payload = { ...(token ? { access_token: token } : {}), config: { postgres_changes: [{ event: '*', schema: 'public', table: 'rt_posts' }] } };
      ws.send(JSON.stringify(['1', '1', 'realtime:mixed', 'phx_join', payload]));
      await until(() => got.some((m) => m[1] === '1'), 'join reply');
      expect((got.find((m) => m[1] === '1')![4] as { status: string }).status).toBe('ok');
      const rows = () =>
        got.filter((m) => m[3] === 'postgres_changes').map((m) => (m[4] as { data: { record: Row } }).data.record);
      return { ws, got, rows };
    };
    const anon = await rawJoin(backend.anonKey);
    const service = await rawJoin(backend.serviceRoleKey);
    const carol = await backend.signedInUser('carol@example.com', 'Pass-word-123!', { username: 'carol' });
    const ended = await rawJoin(backend.anonKey, carol.token);
    const [bobGot] = await listen(bob, 'bob-mixed', [{ event: 'INSERT', table: 'rt_posts' }]);
    expect((await carol.client.auth.signOut()).error).toBeNull();

    expect((await alice.from('rt_posts').insert([{ room: 'private', body: 'mixed secret', hidden_note: 'n' }, { room: 'lobby', body: 'mixed open', hidden_note: 'n' }])).error).toBeNull();
    await until(() => service.rows().length === 2 && bobGot.length === 1, 'rows for the service role and bob');
    await new Promise((r) => setTimeout(r, 300));
    expect(service.rows().map((r) => [r.body, r.hidden_note])).toEqual([['mixed secret', 'n'], ['mixed open', 'n']]);
    expect(bobGot.map((c) => c.new)).toEqual([expect.objectContaining({ body: 'mixed open' })]);
    expect(bobGot[0].new).not.toHaveProperty('hidden_note');
    expect(anon.rows()).toEqual([]);
    expect(ended.rows()).toEqual([]);
    await until(() => ended.got.some((m) => m[3] === 'phx_close'), 'the ended session closed');
    for (const s of [anon, service, ended]) s.ws.close();
  });

  it('keeps a subscription across a token refresh', async () => {
    const [got] = await listen(bob, 'bob-refresh', [{ event: 'INSERT', table: 'rt_posts' }]);
    const { data, error } = await bob.auth.refreshSession();
    if (error) throw error;
    await bob.realtime.setAuth(data.session!.access_token);
    await alice.from('rt_posts').insert({ room: 'lobby', body: 'after refresh' });
    await until(() => got.some((c) => (c.new as Row).body === 'after refresh'), 'event after refresh');
  });
});

async function joined(ch: RealtimeChannel) {
  await new Promise<void>((resolve, reject) =>
    ch.subscribe((status, err) => (status === 'SUBSCRIBED' ? resolve() : status !== 'CLOSED' && reject(err ?? new Error(status)))),
  );
  channels.push(ch);
  return ch;
}

describe('presence and broadcast', () => {
  it('shows who is present across sockets, joins and leaves', async () => {
    const keys = (ch: RealtimeChannel) => Object.keys(ch.presenceState()).sort();
    const a = await joined(alice.channel('voice_presence:1', { config: { presence: { key: 'alice' } } }).on('presence', { event: 'sync' }, () => {}));
    expect(await a.track({ userId: 'alice', name: 'Alice' })).toBe('ok');
    const leaves: string[] = [];
    const b = await joined(
      bob
        .channel('voice_presence:1', { config: { presence: { key: 'bob' } } })
        .on('presence', { event: 'sync' }, () => {})
        .on('presence', { event: 'leave' }, ({ key }) => leaves.push(key)),
    );
    await until(() => keys(b).includes('alice'), 'state sent on join');
    expect(await b.track({ userId: 'bob', name: 'Bob' })).toBe('ok');
    await until(() => keys(a).join() === 'alice,bob', 'bob seen by alice');
    expect(a.presenceState().bob[0]).toMatchObject({ userId: 'bob', name: 'Bob' });
    await a.untrack();
    await until(() => keys(b).join() === 'bob', 'alice gone after untrack');
    expect(leaves).toEqual(['alice']);
    await a.track({ userId: 'alice', name: 'Alice' });
    await until(() => keys(b).join() === 'alice,bob', 'alice back');
    await a.unsubscribe();
    await until(() => keys(b).join() === 'bob', 'alice gone after leaving');
  });

  it('relays broadcasts to the other members, to the sender only with self, acknowledged with ack', async () => {
    const heard: Record<string, unknown[]> = { alice: [], bob: [] };
    const a = await joined(
      alice.channel('room:1', { config: { broadcast: { self: true, ack: true } } }).on('broadcast', { event: 'wave' }, (m) => heard.alice.push(m.payload)),
    );
    const b = await joined(bob.channel('room:1').on('broadcast', { event: 'wave' }, (m) => heard.bob.push(m.payload)));
    expect(await a.send({ type: 'broadcast', event: 'wave', payload: { from: 'alice' } })).toBe('ok');
    await b.send({ type: 'broadcast', event: 'wave', payload: { from: 'bob' } });
    await until(() => heard.alice.length === 2 && heard.bob.length === 1, 'broadcasts');
    expect(heard.bob).toEqual([{ from: 'alice' }]);
    expect(heard.alice).toEqual([{ from: 'alice' }, { from: 'bob' }]);
  });
});

describe('protocol errors', () => {
  it('answer bad frames with errors and leave the other channels working', async () => {
    const ws = new WebSocket(`${backend.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=${backend.anonKey}&vsn=2.0.0`);
    const inbox: unknown[][] = [];
    ws.onmessage = (e) => inbox.push(JSON.parse(String(e.data)));
    await new Promise((resolve, reject) => ((ws.onopen = resolve), (ws.onerror = reject)));
    const reply = async (ref: string) => {
      await until(() => inbox.some((m) => m[1] === ref), `reply ${ref}`);
      return inbox.find((m) => m[1] === ref)![4] as { status: string; response: Record<string, unknown> };
    };
    const send = (m: unknown[]) => ws.send(JSON.stringify(m));

    const token = (await bob.auth.getSession()).data.session!.access_token;
    send(['1', '1', 'realtime:ok', 'phx_join', { access_token: token, config: { postgres_changes: [{ event: 'INSERT', schema: 'public', table: 'rt_posts' }] } }]);
    expect((await reply('1')).status).toBe('ok');
    const cases: Array<[unknown[], string]> = [
      [['2', '2', 'realtime:bad', 'phx_join', { config: { postgres_changes: [{ event: 'INSERT', schema: 'public', table: 'rt_posts', filter: 'room=like.x' }] } }], 'invalid filter'],
      [['3', '3', 'realtime:bad', 'phx_join', { access_token: 'not.a.jwt', config: {} }], 'Invalid token'],
      [['4', '4', 'elsewhere', 'phx_join', { config: {} }], 'unknown topic'],
      [[null, '5', 'realtime:never-joined', 'broadcast', {}], 'unmatched topic'],
      [['1', '6', 'realtime:ok', 'no_such_event', {}], 'unknown event'],
    ];
    for (const [msg, reason] of cases) {
      send(msg);
      expect(await reply(msg[1] as string)).toEqual({ status: 'error', response: { reason } });
    }
    ws.send('{not json');
    await until(() => inbox.some((m) => m[3] === 'phx_error'), 'error for a malformed frame');
    send([null, '7', 'phoenix', 'heartbeat', {}]);
    expect((await reply('7')).status).toBe('ok');

    // The joined channel still gets its rows.
    await alice.from('rt_posts').insert({ room: 'lobby', body: 'still served' });
    await until(() => inbox.some((m) => m[2] === 'realtime:ok' && m[3] === 'postgres_changes'), 'row change after bad frames');
    const change = inbox.find((m) => m[3] === 'postgres_changes')![4] as { ids: number[]; data: { record: Row } };
    expect(change.data.record.body).toBe('still served');
    expect(change.ids).toEqual([((await reply('1')).response.postgres_changes as Array<{ id: number }>)[0].id]);
    expect(ws.readyState).toBe(WebSocket.OPEN);
    ws.close();
  });
});
