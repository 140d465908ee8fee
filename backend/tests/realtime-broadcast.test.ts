import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { join } from 'node:path';
import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { startBackend, type Backend } from './harness';

let backend: Backend;
const users: Record<string, { c: SupabaseClient; id: string; token: string }> = {};
const channels: RealtimeChannel[] = [];

async function signedIn(name: string) {
  const email = `${name}@example.com`;
  const { client: c, id, token } = await backend.signedInUser(email, 'Pass-word-123!', { username: name });
  users[name] = { c, id, token };
}

/** Another connection of the same user (a client keeps one channel per topic). */
async function another(name: string) {
  const c = backend.client();
  await c.realtime.setAuth(users[name].token);
  extra.push(c);
  return c;
}
const extra: SupabaseClient[] = [];

async function until(cond: () => boolean, what: string, ms = 5000) {
  const start = Date.now();
  while (!cond()) {
    if (Date.now() - start > ms) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** Subscribes and resolves with the final status ("SUBSCRIBED" or the error). */
function join_(client: SupabaseClient, topic: string, config: Record<string, unknown>, got: unknown[] = []) {
  const ch = client.channel(topic, { config }).on('broadcast', { event: '*' }, (m) => got.push(m.payload));
  channels.push(ch);
  return new Promise<{ ch: RealtimeChannel; status: string; got: unknown[] }>((resolve) =>
    ch.subscribe((status, err) => {
      if (status === 'SUBSCRIBED') resolve({ ch, status, got });
      else if (status === 'CHANNEL_ERROR') resolve({ ch, status: `error: ${err?.message}`, got });
    }),
  );
}

beforeAll(async () => {
  backend = await startBackend({ extraMigrations: [join(__dirname, 'fixtures/9200_realtime_private_fixture.sql')] });
  for (const n of ['alice', 'bob']) await signedIn(n);
});
afterAll(async () => {
  for (const ch of channels) await ch.unsubscribe();
  for (const u of Object.values(users)) u.c.realtime.disconnect();
  for (const c of extra) c.realtime.disconnect();
  await backend?.stop();
});

describe('broadcast over HTTP', () => {
  it('reaches subscribers of the topic without the sender joining it', async () => {
    const { got } = await join_(users.bob.c, 'lobby', {});
    const sender = users.alice.c.channel('lobby');
    await sender.httpSend('wave', { from: 'alice', n: 1 });
    expect(await sender.send({ type: 'broadcast', event: 'wave', payload: { from: 'alice', n: 2 } })).toBe('ok');
    await until(() => got.length === 2, 'two broadcasts');
    expect(got).toEqual([{ from: 'alice', n: 1 }, { from: 'alice', n: 2 }]);
    await users.alice.c.removeChannel(sender);
  });
});

describe('private channels', () => {
  it('are joined and written only as the authorisation rule allows; nothing is allowed without a rule', async () => {
    const { alice, bob } = users;
    expect((await join_(bob.c, 'unruled', { private: true })).status).toMatch(/^error: .*Unauthorized/);
    expect((await join_(alice.c, `private:${bob.id}`, { private: true })).status).toMatch(/^error/);

    const own = await join_(bob.c, `private:${bob.id}`, { private: true });
    expect(own.status).toBe('SUBSCRIBED');
    const publicTwin = await join_(await another('alice'), `private:${bob.id}`, {}); // a public channel of the same name
    expect(publicTwin.status).toBe('SUBSCRIBED');

    const shared = await join_(bob.c, 'private:shared', { private: true, broadcast: { ack: true } });
    expect(shared.status).toBe('SUBSCRIBED');
    expect(await shared.ch.send({ type: 'broadcast', event: 'x', payload: {} })).not.toBe('ok');

    await expect((await another('alice')).channel(`private:${bob.id}`, { config: { private: true } }).httpSend('x', { n: 1 })).rejects.toThrow(/permission/);
    await (await another('bob')).channel(`private:${bob.id}`, { config: { private: true } }).httpSend('note', { n: 2 });
    await until(() => own.got.length === 1, 'own private broadcast');
    expect(own.got).toEqual([{ n: 2 }]);
    expect(publicTwin.got).toEqual([]);
  });
});
