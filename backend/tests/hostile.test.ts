// Hostile input over every endpoint: each request gets a clear 4xx with a JSON body, and the server keeps
// answering afterwards.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { connect } from 'node:net';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { startBackend, type Backend } from './harness';

let backend: Backend;
let token: string;
let avatar: string;
beforeAll(async () => {
  backend = await startBackend({ extraMigrations: [join(__dirname, 'fixtures/9300_hostile_fixture.sql')] });
  const user = await backend.signedInUser('hostile@example.com', 'Pass-word-123!', { username: 'hostile' });
  token = user.token;
  avatar = `${user.id}-a.png`;
  const up = await user.client.storage.from('avatars').upload(avatar, new Blob([new Uint8Array([137, 80, 78, 71])], { type: 'image/png' }), {
    contentType: 'image/png',
  });
  if (up.error) throw up.error;
});
afterAll(async () => {
  await backend?.stop();
});

const deep = (n: number) => '['.repeat(n) + ']'.repeat(n);
const deepObject = (n: number) => '{"a":'.repeat(n) + '1' + '}'.repeat(n);
const long = (n: number) => 'x'.repeat(n);

/** One HTTP/1.1 request written as raw bytes (so headers may hold what fetch refuses); the answer parsed. */
function raw(head: string, body: Buffer | string = ''): Promise<{ status: number; headers: string; body: string }> {
  const { port } = new URL(backend.url);
  return new Promise((ok, fail) => {
    const sock = connect(Number(port), '127.0.0.1');
    const chunks: Buffer[] = [];
    sock.on('data', (d: Buffer) => chunks.push(d));
    sock.on('error', fail);
    sock.on('end', () => {
      const text = Buffer.concat(chunks).toString('latin1');
      const split = text.indexOf('\r\n\r\n');
      ok({ status: Number(text.slice(9, 12)), headers: text.slice(0, split), body: text.slice(split + 4) });
    });
    sock.write(Buffer.concat([Buffer.from(head.replace(/\n/g, '\r\n') + '\r\n', 'latin1'), Buffer.from(body)]));
  });
}

async function alive() {
  const res = await fetch(`${backend.url}/health`);
  expect(res.status).toBe(200);
}

type Case = [name: string, send: () => Promise<Response>, status?: number];

describe('requests', () => {
  const key = () => ({ apikey: backend.anonKey });
  const user = () => ({ apikey: backend.anonKey, authorization: `Bearer ${token}`, 'content-type': 'application/json' });
  const post = (path: string, body: string, headers: Record<string, string> = user()) => fetch(`${backend.url}${path}`, { method: 'POST', headers, body });
  const get = (path: string, headers: Record<string, string> = user()) => fetch(`${backend.url}${path}`, { headers });

  const cases: Case[] = [
    // Nesting bound at parse time, for every JSON the server reads.
    ['rpc arguments nested deeply', () => post('/rest/v1/rpc/echo_text', `{"p_text":${deep(100_000)}}`), 400],
    ['table insert nested deeply', () => post('/rest/v1/hostile_items', `{"body":${deepObject(100_000)}}`), 400],
    ['table update nested deeply', () => fetch(`${backend.url}/rest/v1/hostile_items?id=eq.1`, { method: 'PATCH', headers: user(), body: `{"body":${deep(100_000)}}` }), 400],
    ['sign-up data nested deeply', () => post('/auth/v1/signup', `{"email":"d@example.com","password":"Pass-word-123!","data":${deep(100_000)}}`, { ...key(), 'content-type': 'application/json' }), 400],
    ['user metadata nested deeply', () => fetch(`${backend.url}/auth/v1/user`, { method: 'PUT', headers: user(), body: `{"data":${deep(100_000)}}` }), 400],
    ['HTTP broadcast nested deeply', () => post('/realtime/v1/api/broadcast', `{"messages":[{"topic":"t","event":"e","payload":${deep(100_000)}}]}`), 400],
    ['HTTP broadcast event body nested deeply', () => post('/realtime/v1/api/broadcast/t/events/e', deep(100_000)), 400],
    ['voice token body nested deeply', () => post('/functions/v1/livekit-token', deep(100_000)), 400],
    ['storage list body nested deeply', () => post('/storage/v1/object/list/avatars', deepObject(100_000)), 400],
    ['token body nested deeply', () => post('/auth/v1/token?grant_type=password', deep(100_000), { ...key(), 'content-type': 'application/json' }), 400],
    // Echoed values are bounded.
    ['download name of 70 KiB', () => get(`/storage/v1/object/public/avatars/${avatar}?download=${long(70_000)}`, {}), 431],
    ['download name of 20 KiB', () => get(`/storage/v1/object/public/avatars/${avatar}?download=${long(20_000)}`, {}), 414],
    ['download name of 2 KiB', () => get(`/storage/v1/object/public/avatars/${avatar}?download=${long(2_000)}`, {}), 400],
    ['verify redirect of 70 KiB', () => get(`/auth/v1/verify?token=x&type=signup&redirect_to=http://localhost/${long(70_000)}`, {}), 431],
    ['verify redirect of 20 KiB', () => get(`/auth/v1/verify?token=x&type=signup&redirect_to=http://localhost/${long(20_000)}`, {}), 414],
    // Text that is not UTF-8, echoed in errors.
    ['select list not UTF-8', () => get('/rest/v1/hostile_items?select=%FF%FE'), 400],
    ['table name not UTF-8', () => get('/rest/v1/%FF%FE'), 404],
    ['rpc argument not UTF-8', () => get('/rest/v1/rpc/echo_text?p_text=%FF%FE'), 400],
    ['logout scope not UTF-8', () => post('/auth/v1/logout?scope=%FF%FE', ''), 400],
    ['object name not UTF-8', () => get('/storage/v1/object/info/avatars/%FF%FE'), 400],
    ['object removal not UTF-8', () => fetch(`${backend.url}/storage/v1/object/avatars/%FF%FE`, { method: 'DELETE', headers: user() }), 400],
    // Ranges and procedure errors.
    ['30-digit range', () => get('/rest/v1/hostile_items', { ...user(), range: '0-999999999999999999999999999999' }), 416],
    ['range of letters', () => get('/rest/v1/hostile_items', { ...user(), range: 'a-b' }), 416],
    ['procedure raising no_data_found', () => post('/rest/v1/rpc/raise_no_data', '{}'), 404],
  ];

  it.each(cases)('%s → 4xx with a JSON error', async (_name, send, status) => {
    const res = await send();
    expect(res.status).toBe(status);
    expect(res.headers.get('content-type')).toContain('json');
    expect(typeof JSON.parse(await res.text())).toBe('object');
    await alive();
  });

  it('refuses control characters in values that become headers of the served file', async () => {
    const form = (field: string, value: string) => {
      const boundary = 'b0undary';
      return {
        headers: { ...user(), 'content-type': `multipart/form-data; boundary=${boundary}`, 'x-upsert': 'true' },
        body:
          `--${boundary}\r\nContent-Disposition: form-data; name="${field}"\r\n\r\n${value}\r\n` +
          `--${boundary}\r\nContent-Disposition: form-data; name=""; filename="a.png"\r\nContent-Type: image/png\r\n\r\nPNG\r\n` +
          `--${boundary}--\r\n`,
      };
    };
    const injected = '3600\r\nContent-Type: text/html\r\n\r\n<script>alert(1)</script>';
    const res = await fetch(`${backend.url}/storage/v1/object/avatars/${avatar}`, { method: 'POST', ...form('cacheControl', injected) });
    expect(res.status).toBe(400);
    // A raw upload whose content type carries a control character.
    const put = await raw(
      `PUT /storage/v1/object/avatars/${avatar} HTTP/1.1\nHost: 127.0.0.1\nConnection: close\napikey: ${backend.anonKey}\n` +
        `Authorization: Bearer ${token}\nContent-Type: image/png\x01x\nContent-Length: 3\n`,
      'PNG',
    );
    expect(put.status).toBe(400);
    const served = await fetch(`${backend.url}/storage/v1/object/public/avatars/${avatar}`);
    expect(served.headers.get('content-type')).toBe('image/png');
    expect(served.headers.get('cache-control')).toBe('max-age=3600');
  });

  it('bounds request addresses and header echoes on raw connections', async () => {
    const huge = await raw(`GET /rest/v1/hostile_items?select=${long(20_000)} HTTP/1.1\nHost: 127.0.0.1\nConnection: close\n`);
    expect(huge.status).toBe(414);
    const pre = await raw(
      `OPTIONS /rest/v1/hostile_items HTTP/1.1\nHost: 127.0.0.1\nConnection: close\nOrigin: http://localhost:5173\n` +
        `Access-Control-Request-Headers: ${long(60_000)}\n`,
    );
    expect(pre.status).toBe(204);
    expect(pre.headers.length).toBeLessThan(4_000);
    await alive();
  });
});

describe('rows the Backend numbers and channel helpers', () => {
  it('refuses explicit ids, whoever asks', async () => {
    const admin = backend.client({ serviceRole: true });
    for (const table of ['messages', 'channels', 'mls_groups', 'mls_channel_state_snapshots', 'channel_key_epochs', 'user_devices', 'mls_key_packages']) {
      const { error } = await admin.from(table).insert({ id: 1_000_000 });
      expect(error?.code, table).toBe('428C9');
    }
    // Any numbered table, also one a later migration makes "by default": inserts and updates alike.
    const h = { apikey: backend.anonKey, authorization: `Bearer ${token}`, 'content-type': 'application/json', prefer: 'return=representation' };
    const squat = await fetch(`${backend.url}/rest/v1/hostile_numbered`, { method: 'POST', headers: h, body: '{"id":1000000}' });
    expect(squat.status).toBe(400);
    expect((await squat.json()).code).toBe('428C9');
    const [row] = await (await fetch(`${backend.url}/rest/v1/hostile_numbered`, { method: 'POST', headers: h, body: '{}' })).json();
    const move = await fetch(`${backend.url}/rest/v1/hostile_numbered?id=eq.${row.id}`, { method: 'PATCH', headers: h, body: '{"id":1000001}' });
    expect(move.status).toBe(400);
  });

  it('answer only for channels of servers the caller belongs to', async () => {
    const owner = await backend.signedInUser('helper-owner@example.com', 'Pass-word-123!', { username: 'helperowner' });
    const outsider = await backend.signedInUser('helper-out@example.com', 'Pass-word-123!', { username: 'helperout' });
    const { data: server, error } = await owner.client.from('servers').insert({ display_name: 'Guild', visibility: 'private' }).select('id').single();
    if (error) throw error;
    const admin = backend.client({ serviceRole: true });
    const { data: channel } = await admin.from('channels').insert({ server_id: server!.id, name: 'secret', type: 'text' }).select('id').single();
    const ask = (c: typeof owner.client) =>
      Promise.all([
        c.rpc('channel_server_id', { p_channel_id: channel!.id }),
        c.rpc('channel_belongs_to_server', { p_channel_id: channel!.id, p_server_id: server!.id }),
      ]).then(([a, b]) => [a.data, b.data]);
    expect(await ask(owner.client)).toEqual([server!.id, true]);
    expect(await ask(outsider.client)).toEqual([null, false]);
  });
});

/** A websocket opened by hand, so frames may be anything. */
async function rawSocket() {
  const { port } = new URL(backend.url);
  const sock = connect(Number(port), '127.0.0.1');
  let buf = Buffer.alloc(0);
  sock.on('data', (d: Buffer) => (buf = Buffer.concat([buf, d])));
  let closed = false;
  sock.on('close', () => (closed = true));
  sock.on('error', () => {});
  sock.write(
    `GET /realtime/v1/websocket?apikey=${backend.anonKey}&vsn=2.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n` +
      `Connection: Upgrade\r\nSec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
  );
  for (let i = 0; i < 200 && !buf.includes('\r\n\r\n'); i++) await new Promise((r) => setTimeout(r, 10));
  expect(buf.toString('latin1')).toMatch(/^HTTP\/1.1 101/);
  buf = buf.subarray(buf.indexOf('\r\n\r\n') + 4);
  const frame = (op: number, payload: Buffer, { mask = true, fin = true } = {}) => {
    const len = payload.length;
    const head = len < 126 ? Buffer.from([len]) : len < 65536 ? Buffer.from([126, len >> 8, len & 255]) : Buffer.from([127, 0, 0, 0, 0, (len >>> 24) & 255, (len >> 16) & 255, (len >> 8) & 255, len & 255]);
    head[0] |= mask ? 0x80 : 0;
    const key = Buffer.from([1, 2, 3, 4]);
    const body = mask ? Buffer.from(payload.map((b, i) => b ^ key[i % 4])) : payload;
    sock.write(Buffer.concat([Buffer.from([(fin ? 0x80 : 0) | op]), head, mask ? key : Buffer.alloc(0), body]));
  };
  // Server frames are unmasked and short enough here for 7- or 16-bit lengths.
  const texts = () => {
    const out: any[] = [];
    let off = 0;
    while (off + 2 <= buf.length) {
      let len = buf[off + 1] & 0x7f;
      let start = off + 2;
      if (len === 126) (len = buf.readUInt16BE(off + 2)), (start += 2);
      if (start + len > buf.length) break;
      if ((buf[off] & 0x0f) === 1) out.push(JSON.parse(buf.subarray(start, start + len).toString()));
      off = start + len;
    }
    return out;
  };
  const text = (m: unknown) => frame(1, Buffer.from(JSON.stringify(m)));
  const heartbeat = async (ref: string) => {
    text([null, ref, 'phoenix', 'heartbeat', {}]);
    for (let i = 0; i < 200; i++) {
      if (texts().some((m) => m[1] === ref && m[4]?.status === 'ok')) return true;
      await new Promise((r) => setTimeout(r, 10));
    }
    return false;
  };
  return { sock, frame, text, texts, heartbeat, closed: () => closed };
}

describe('websocket frames', () => {
  it('answers bad messages of every kind with errors and keeps the socket', async () => {
    const ws = await rawSocket();
    // A user broadcast (binary kind 3) whose topic is not UTF-8.
    const topic = Buffer.from([0xff, 0xfe, 0x80]);
    ws.frame(2, Buffer.concat([Buffer.from([3, 0, 1, topic.length, 1, 0, 1]), Buffer.from('9'), topic, Buffer.from('e'), Buffer.from('{}')]));
    // Binary messages of unknown kinds or cut short.
    ws.frame(2, Buffer.from([9, 9, 9]));
    ws.frame(2, Buffer.from([3, 200, 200, 200, 200, 200, 1]));
    // JSON nested deeply as a message, and inside a join payload.
    ws.frame(1, Buffer.from(deep(100_000)));
    ws.frame(1, Buffer.from(`["1","2","realtime:x","phx_join",{"config":${deepObject(50_000)}}]`));
    ws.text(['1', '3', 'realtime:x', 'phx_join', { access_token: 'not.a.token' }]);
    ws.text(['1', '4', 'realtime:x', 'access_token', { access_token: 7 }]);
    expect(await ws.heartbeat('hb1')).toBe(true);
    expect(ws.texts().filter((m) => m[3] === 'phx_error' || m[4]?.status === 'error').length).toBeGreaterThanOrEqual(6);
    ws.sock.destroy();
    await alive();
  });

  it('ends only the offending socket on protocol violations', async () => {
    const violations: Array<(ws: Awaited<ReturnType<typeof rawSocket>>) => void> = [
      (ws) => ws.frame(1, Buffer.from('["1","1","phoenix","heartbeat",{}]'), { mask: false }), // unmasked
      (ws) => ws.frame(9, Buffer.alloc(200)), // control frame above 125 bytes
      (ws) => ws.frame(0, Buffer.from('x')), // continuation without a message
      (ws) => ws.frame(0xb, Buffer.from('x')), // reserved opcode
      (ws) => ws.frame(1, Buffer.alloc(2 << 20, 0x20)), // above the message limit
    ];
    const bystander = await rawSocket();
    for (const violate of violations) {
      const ws = await rawSocket();
      violate(ws);
      for (let i = 0; i < 200 && !ws.closed(); i++) await new Promise((r) => setTimeout(r, 10));
      expect(ws.closed()).toBe(true);
    }
    expect(await bystander.heartbeat('still')).toBe(true);
    bystander.sock.destroy();
    await alive();
  });
});
