// One user cannot stall everyone: a greedy user (slow procedures far beyond the per-user cap, broadcast floods)
// and two websocket clients that never read run while another user's requests and realtime events go on.
// Prints the latencies quiet and under load; asserts only that nothing is lost and nothing refused that
// should pass (and that the never-reading sockets are dropped).
import { afterAll, beforeAll, expect, it } from 'vitest';
import { connect, type Socket } from 'node:net';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { startBackend, type Backend } from './harness';

let backend: Backend;
let calm: SupabaseClient;
let reader: SupabaseClient;
let greedyToken: string;
let channel: RealtimeChannel;
const received = new Map<string, number>();

beforeAll(async () => {
  backend = await startBackend({
    extraMigrations: [join(__dirname, 'fixtures/9100_realtime_fixture.sql'), join(__dirname, 'fixtures/9300_hostile_fixture.sql')],
    extraArgs: ['--statement-timeout-ms', '2000'],
  });
  calm = (await backend.signedInUser('calm@example.com', 'Pass-word-123!', { username: 'calm' })).client;
  reader = (await backend.signedInUser('reader@example.com', 'Pass-word-123!', { username: 'reader' })).client;
  greedyToken = (await backend.signedInUser('greedy@example.com', 'Pass-word-123!', { username: 'greedy' })).token;
  channel = reader.channel(`load:${Date.now()}`).on(
    'postgres_changes' as never,
    { event: 'INSERT', schema: 'public', table: 'rt_posts' } as never,
    (p: { new: { body: string } }) => received.set(p.new.body, performance.now()),
  );
  await new Promise<void>((ok, fail) => channel.subscribe((s, e) => (s === 'SUBSCRIBED' ? ok() : s !== 'CLOSED' && fail(e ?? new Error(s)))));
}, 120_000);
afterAll(async () => {
  await channel?.unsubscribe();
  reader?.realtime.disconnect();
  await backend?.stop();
});

/** A websocket that joins topics, then never reads another byte. */
async function neverReader(topics: string[]): Promise<Socket> {
  const { port } = new URL(backend.url);
  const sock = connect(Number(port), '127.0.0.1');
  let head = '';
  await new Promise<void>((ok, fail) => {
    sock.on('error', fail);
    sock.on('data', (d) => {
      head += d.toString('latin1');
      if (head.includes('\r\n\r\n')) ok();
    });
    sock.write(
      `GET /realtime/v1/websocket?apikey=${backend.anonKey}&vsn=2.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n` +
        `Connection: Upgrade\r\nSec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
    );
  });
  sock.removeAllListeners('data');
  sock.on('error', () => {});
  for (const topic of topics) {
    const text = Buffer.from(
      JSON.stringify(['1', '1', `realtime:${topic}`, 'phx_join', {
        access_token: greedyToken,
        config: { postgres_changes: [{ event: '*', schema: 'public', table: 'rt_posts' }] },
      }]),
    );
    const key = Buffer.from([9, 8, 7, 6]);
    const len = text.length;
    const lenBytes = len < 126 ? Buffer.from([0x80 | len]) : Buffer.from([0x80 | 126, len >> 8, len & 255]);
    sock.write(Buffer.concat([Buffer.from([0x81]), lenBytes, key, Buffer.from(text.map((b, i) => b ^ key[i % 4]))]));
  }
  await new Promise((r) => setTimeout(r, 300));
  sock.pause();
  return sock;
}

const pct = (xs: number[], p: number) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

/** The calm user's work: reads, and inserts whose realtime events the reader must see. */
async function calmRound(tag: string, n: number) {
  const requests: number[] = [];
  const events: number[] = [];
  const refused: string[] = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    const read = await calm.from('rt_posts').select('id').limit(5);
    requests.push(performance.now() - t0);
    if (read.error) refused.push(`read: ${read.error.message}`);
    const body = `${tag}-${i}`;
    const t1 = performance.now();
    const ins = await calm.from('rt_posts').insert({ room: 'lobby', body });
    requests.push(performance.now() - t1);
    if (ins.error) refused.push(`insert: ${ins.error.message}`);
    for (let k = 0; k < 1000 && !received.has(body); k++) await new Promise((r) => setTimeout(r, 10));
    if (received.has(body)) events.push(received.get(body)! - t1);
  }
  return { requests, events, refused };
}

it('keeps another user\'s requests and events going while one user and two never-reading sockets push', async () => {
  const n = 20;
  const quiet = await calmRound('quiet', n);

  const sockets = [await neverReader(['flood', 'flood-2']), await neverReader(['flood'])];
  const closed = sockets.map((s) => new Promise<void>((r) => s.once('close', () => r())));
  for (const s of sockets) s.on('data', () => {});
  const api = `${backend.url}/rest/v1/rpc/slow_call`;
  const greedyHeaders = { apikey: backend.anonKey, authorization: `Bearer ${greedyToken}`, 'content-type': 'application/json' };
  let stop = false;
  const greedy = { calls: 0, cut: 0, capped: 0, broadcasts: 0 };
  const slow = Array.from({ length: 24 }, async () => {
    while (!stop) {
      const res = await fetch(api, { method: 'POST', headers: greedyHeaders, body: '{"p_seconds":30}' });
      greedy.calls++;
      if (res.status === 503) greedy.cut++;
      if (res.status === 429) greedy.capped++;
      await res.arrayBuffer();
    }
  });
  const payload = { blob: 'x'.repeat(64 * 1024) };
  const flood = (async () => {
    while (!stop) {
      const res = await fetch(`${backend.url}/realtime/v1/api/broadcast`, {
        method: 'POST',
        headers: greedyHeaders,
        body: JSON.stringify({ messages: Array.from({ length: 50 }, () => ({ topic: 'flood', event: 'e', payload })) }),
      });
      greedy.broadcasts += 50;
      await res.arrayBuffer();
    }
  })();
  await new Promise((r) => setTimeout(r, 500));
  const loaded = await calmRound('loaded', n);
  stop = true;
  // Only now read what reached them: a dropped socket ends after its last bytes.
  for (const s of sockets) s.resume();
  const dropped = await Promise.race([Promise.all(closed).then(() => true), new Promise<boolean>((r) => setTimeout(() => r(false), 20_000))]);
  await Promise.all([...slow, flood]);
  for (const s of sockets) s.destroy();

  const line = (name: string, a: number[], b: number[]) =>
    `${name.padEnd(26)} p50 ${pct(a, 50).toFixed(1).padStart(7)} ms → ${pct(b, 50).toFixed(1).padStart(7)} ms (×${(pct(b, 50) / pct(a, 50)).toFixed(2)})` +
    `   p95 ${pct(a, 95).toFixed(1).padStart(7)} ms → ${pct(b, 95).toFixed(1).padStart(7)} ms (×${(pct(b, 95) / pct(a, 95)).toFixed(2)})`;
  console.log(
    [
      `[load] calm user, ${n} reads + ${n} inserts, quiet → under load`,
      line('[load] request latency', quiet.requests, loaded.requests),
      line('[load] insert → event latency', quiet.events, loaded.events),
      `[load] greedy user: ${greedy.calls} slow calls (${greedy.cut} cut by the statement timeout, ${greedy.capped} refused by the per-user cap), ` +
        `${greedy.broadcasts} broadcasts of 64 KiB; never-reading sockets dropped: ${dropped}`,
    ].join('\n'),
  );
  expect(quiet.refused).toEqual([]);
  expect(loaded.refused).toEqual([]);
  expect(quiet.events).toHaveLength(n);
  expect(loaded.events).toHaveLength(n);
  expect(dropped).toBe(true);
  expect(greedy.cut).toBeGreaterThan(0);
}, 180_000);
