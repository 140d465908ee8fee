// Sign-in cannot be hijacked: e-mail link targets, sign-up takeover, sessions ended by a password change or
// recovery, realtime token expiry, the dev mailbox, and the rate limits of sign-in and mail.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createHmac } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startBackend, type Backend } from './harness';

let backend: Backend;
let secret: string;
beforeAll(async () => {
  backend = await startBackend({ extraMigrations: [join(__dirname, 'fixtures/9100_realtime_fixture.sql')] });
  secret = JSON.parse(readFileSync(join(backend.dataDir, 'data/keys.json'), 'utf8')).jwtSecret;
});
afterAll(async () => {
  await backend?.stop();
});

const password = 'Correct-horse-9!';
let counter = 0;
const freshEmail = () => `signin${Date.now()}${counter++}@example.com`;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function follow(link: string) {
  const res = await fetch(link, { redirect: 'manual' });
  expect(res.status).toBe(303);
  const location = res.headers.get('location')!;
  return { location, fragment: Object.fromEntries(new URLSearchParams(location.slice(location.indexOf('#') + 1))) };
}

function signJwt(claims: Record<string, unknown>) {
  const b64 = (o: unknown) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const head = `${b64({ alg: 'HS256', typ: 'JWT' })}.${b64(claims)}`;
  return `${head}.${createHmac('sha256', secret).update(head).digest('base64url')}`;
}
const claimsOf = (token: string) => JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString());

async function signIn(email: string) {
  const c = backend.client();
  const { data, error } = await c.auth.signInWithPassword({ email, password });
  if (error) throw error;
  return { client: c, session: data.session! };
}

/** A raw realtime socket: frames in, replies collected. */
async function socket() {
  const ws = new WebSocket(`${backend.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=${backend.anonKey}&vsn=2.0.0`);
  const got: any[] = [];
  ws.onmessage = (e) => got.push(JSON.parse(String(e.data)));
  await new Promise((ok, fail) => ((ws.onopen = ok), (ws.onerror = fail)));
  let ref = 0;
  const send = (topic: string, event: string, payload: unknown) => {
    const r = String(++ref);
    ws.send(JSON.stringify(['1', r, topic, event, payload]));
    return r;
  };
  const reply = async (r: string) => {
    for (let i = 0; i < 200; i++) {
      const m = got.find((x) => x[1] === r);
      if (m) return m[4];
      await sleep(25);
    }
    throw new Error(`no reply to ${r}`);
  };
  return { ws, got, send, reply };
}

describe('e-mail link targets', () => {
  // The verify endpoint's error path redirects to the link target when it is allowed, else to the app origin.
  const allowed = (api: string) => [
    `${api}/auth/callback?redirectTo=%2F(shell)`,
    'HTTP://LOCALHOST:3000/auth/callback',
    'http://localhost/auth/callback',
    'http://[::1]:5173/auth/callback',
    'http://127.0.0.1:8080/x?y=1',
    'halvane://localhost/auth/callback',
    'https://halvane.localhost/auth/callback',
  ];
  const refused = [
    'http://localhost:1@evil.example/',
    'http://user@localhost/',
    'http://localhost:80@evil.example/',
    'http://evil.example/',
    'https://localhost.evil.example/',
    'http://127.0.0.1.evil.example/',
    'http://evil.example#@localhost/',
    'http://localhost\\@evil.example/',
    'http://[::2]/',
    'http://[::1%25eth0]/',
    'http://localhost:99999/',
    'http://localhost:/',
    'halvane://evil.example/',
    'ftp://localhost/',
    'javascript:alert(1)//localhost',
    '//evil.example/',
    `http://localhost/${'a'.repeat(3000)}`,
  ];

  it('allows only the app, this server, the desktop origin and loopback servers, parsed exactly', async () => {
    for (const target of allowed(backend.url)) {
      const res = await fetch(`${backend.url}/auth/v1/verify?token=bogus&type=signup&redirect_to=${encodeURIComponent(target)}`, {
        redirect: 'manual',
      });
      expect(res.headers.get('location')!.split('#')[0], target).toBe(target);
    }
    for (const target of refused) {
      const res = await fetch(`${backend.url}/auth/v1/verify?token=bogus&type=signup&redirect_to=${encodeURIComponent(target)}`, {
        redirect: 'manual',
      });
      expect(res.headers.get('location')!.startsWith(`${backend.url}#error=`), target).toBe(true);
    }
  });

  it('applies to sign-up, resend, recovery and e-mail change links', async () => {
    const evil = 'http://localhost:1@evil.example/';
    const email = freshEmail();
    const c = backend.client();
    await c.auth.signUp({ email, password, options: { emailRedirectTo: evil } });
    expect((await follow((await backend.lastMail(email)).links[0])).location.startsWith(`${backend.url}#`)).toBe(true);

    const pending = freshEmail();
    await c.auth.signUp({ email: pending, password });
    await c.auth.resend({ type: 'signup', email: pending, options: { emailRedirectTo: evil } });
    const toApp = `redirect_to=${encodeURIComponent(backend.url)}`;
    expect((await backend.mailbox(pending))[1].links[0].endsWith(toApp)).toBe(true);

    await c.auth.resetPasswordForEmail(email, { redirectTo: evil });
    expect((await backend.lastMail(email, 'Reset your password')).links[0].endsWith(toApp)).toBe(true);

    const { client } = await signIn(email);
    await client.auth.updateUser({ email: freshEmail() }, { emailRedirectTo: evil });
    expect((await backend.lastMail(email, 'Confirm email change')).links[0].endsWith(toApp)).toBe(true);
  });
});

describe('sign-up takeover', () => {
  it('the password that works is the one of the sign-up whose link was used; repeats reveal nothing', async () => {
    const victim = freshEmail();
    const c = backend.client();
    // The attacker signs up first with the victim's address.
    const first = await c.auth.signUp({ email: victim, password: 'Attacker-pass-1!', options: { data: { username: 'mallory' } } });
    expect(first.error).toBeNull();
    // The victim signs up; the answer has the victim's own data and no trace of the pending account.
    const second = await c.auth.signUp({ email: victim, password, options: { data: { username: 'victim' } } });
    expect(second.error).toBeNull();
    expect(second.data.user!.id).not.toBe(first.data.user!.id);
    expect(second.data.user!.user_metadata).toEqual({ username: 'victim' });
    // A further repeat by the attacker learns nothing either.
    const third = await c.auth.signUp({ email: victim, password: 'Attacker-pass-1!' });
    expect(third.data.user!.id).not.toBe(first.data.user!.id);
    expect(third.data.user!.user_metadata).toEqual({});

    const mails = await backend.mailbox(victim);
    expect(mails).toHaveLength(3);
    expect((await follow(mails[1].links[0])).fragment.type).toBe('signup'); // the victim's own link
    expect((await c.auth.signInWithPassword({ email: victim, password: 'Attacker-pass-1!' })).error?.message).toBe(
      'Invalid login credentials',
    );
    expect((await c.auth.signInWithPassword({ email: victim, password })).error).toBeNull();
    // The other links of the pending sign-ups are spent.
    expect((await follow(mails[2].links[0])).fragment.error_code).toBe('otp_expired');
    expect((await c.auth.signInWithPassword({ email: victim, password: 'Attacker-pass-1!' })).error).not.toBeNull();
  });

  it('an earlier sign-up keeps its own link and password when someone signs up after it', async () => {
    const victim = freshEmail();
    const c = backend.client();
    await c.auth.signUp({ email: victim, password });
    await c.auth.signUp({ email: victim, password: 'Attacker-pass-1!' });
    const mails = await backend.mailbox(victim);
    await follow(mails[0].links[0]);
    expect((await c.auth.signInWithPassword({ email: victim, password })).error).toBeNull();
    expect((await c.auth.signInWithPassword({ email: victim, password: 'Attacker-pass-1!' })).error).not.toBeNull();
  });
});

describe('ended sessions', () => {
  async function refused(session: { access_token: string; refresh_token: string }) {
    const rest = await fetch(`${backend.url}/rest/v1/users?select=auth_id`, {
      headers: { apikey: backend.anonKey, authorization: `Bearer ${session.access_token}` },
    });
    const storage = await fetch(`${backend.url}/storage/v1/object/list/avatars`, {
      method: 'POST',
      headers: { apikey: backend.anonKey, authorization: `Bearer ${session.access_token}`, 'content-type': 'application/json' },
      body: '{"prefix":""}',
    });
    const rt = await socket();
    const join = await rt.reply(rt.send('realtime:ended', 'phx_join', { access_token: session.access_token, config: {} }));
    rt.ws.close();
    const refresh = await backend.client().auth.refreshSession({ refresh_token: session.refresh_token });
    return { rest: rest.status, storage: storage.status, realtime: join.status, refresh: refresh.error?.message };
  }

  it('a password change ends the other sessions: refresh and access tokens stop working everywhere', async () => {
    const email = freshEmail();
    await backend.createUser(email, password);
    const one = await signIn(email);
    const two = await signIn(email);
    const before = await fetch(`${backend.url}/rest/v1/users?select=auth_id`, {
      headers: { apikey: backend.anonKey, authorization: `Bearer ${one.session.access_token}` },
    });
    expect(before.status).toBe(200);
    const joined = await socket();
    expect((await joined.reply(joined.send('realtime:talk', 'phx_join', { access_token: one.session.access_token, config: {} }))).status).toBe('ok');
    const { error } = await two.client.auth.updateUser({ password: 'Another-pass-2!' });
    expect(error).toBeNull();
    expect(await refused(one.session)).toEqual({
      rest: 401,
      storage: 401,
      realtime: 'error',
      refresh: 'Invalid Refresh Token: Refresh Token Not Found',
    });
    // A channel joined before with the ended session is closed, broadcasts and presence included.
    for (let i = 0; i < 400 && !joined.got.some((m) => m[3] === 'phx_close'); i++) await sleep(25);
    expect(joined.got.find((m) => m[3] === 'system' && m[4].status === 'error')?.[4].message).toBe(
      'Session from session_id claim in JWT does not exist',
    );
    joined.ws.close();
    // The session that changed the password goes on.
    expect((await two.client.from('users').select('auth_id')).error).toBeNull();
  });

  it('a recovery ends every session of the account', async () => {
    const email = freshEmail();
    await backend.createUser(email, password);
    const one = await signIn(email);
    await backend.client().auth.resetPasswordForEmail(email);
    await follow((await backend.lastMail(email, 'Reset your password')).links[0]);
    expect((await refused(one.session)).rest).toBe(401);
  });
});

describe('realtime token expiry', () => {
  it('stops rows after expiry until a valid token is pushed; an expired push closes the channel', async () => {
    const reader = freshEmail();
    await backend.createUser(reader, password);
    const { session } = await signIn(reader);
    const writer = await backend.signedInUser(freshEmail(), password);
    const short = signJwt({ ...claimsOf(session.access_token), exp: Math.floor(Date.now() / 1000) + 6 });
    const rt = await socket();
    const topic = 'realtime:expiry';
    const joined = await rt.reply(
      rt.send(topic, 'phx_join', {
        access_token: short,
        config: { postgres_changes: [{ event: 'INSERT', schema: 'public', table: 'rt_posts' }] },
      }),
    );
    expect(joined.status).toBe('ok');
    const bodies = () => rt.got.filter((m) => m[3] === 'postgres_changes').map((m) => m[4].data.record.body);
    const insert = async (body: string) => expect((await writer.client.from('rt_posts').insert({ room: 'lobby', body })).error).toBeNull();
    const until = async (cond: () => boolean) => {
      for (let i = 0; i < 400 && !cond(); i++) await sleep(25);
      return cond();
    };

    await insert('before');
    expect(await until(() => bodies().includes('before'))).toBe(true);
    await sleep(Math.max(0, claimsOf(short).exp * 1000 - Date.now() + 1100));
    await insert('after expiry');
    await sleep(1500);
    expect(bodies()).not.toContain('after expiry');

    rt.send(topic, 'access_token', { access_token: session.access_token });
    await sleep(200);
    await insert('after push');
    expect(await until(() => bodies().includes('after push'))).toBe(true);

    const expired = signJwt({ ...claimsOf(session.access_token), exp: Math.floor(Date.now() / 1000) - 10 });
    rt.send(topic, 'access_token', { access_token: expired });
    expect(await until(() => rt.got.some((m) => m[3] === 'phx_close' && m[2] === topic))).toBe(true);
    expect(rt.got.find((m) => m[3] === 'system' && m[2] === topic && m[4].status === 'error')?.[4].message).toBe('Token has expired');
    rt.ws.close();
  });
});

describe('dev mailbox', () => {
  it('answers only loopback hosts, without CORS for other origins', async () => {
    const http = await import('node:http');
    const get = (headers: Record<string, string>) =>
      new Promise<{ status: number; headers: Record<string, unknown> }>((ok, fail) => {
        const u = new URL(`${backend.url}/dev/mailbox`);
        http
          .get({ host: u.hostname, port: u.port, path: u.pathname, headers }, (res) => {
            res.resume();
            ok({ status: res.statusCode!, headers: res.headers });
          })
          .on('error', fail);
      });
    expect((await get({ host: 'evil.example' })).status).toBe(404);
    expect((await get({ host: `127.0.0.1` })).status).toBe(200);
    const cors = await get({ host: 'localhost', origin: 'http://localhost:5173' });
    expect(cors.status).toBe(200);
    expect(cors.headers['access-control-allow-origin']).toBeUndefined();
  });

  it('is not served outside development mode', async () => {
    const plain = await startBackend({ dev: false });
    try {
      expect((await fetch(`${plain.url}/dev/mailbox`)).status).toBe(404);
    } finally {
      await plain.stop();
    }
  });
});

describe('rate limits', () => {
  it('answer 429 in the client library error shape for sign-in, recovery mail and sign-up pre-checks', async () => {
    const email = freshEmail();
    await backend.createUser(email, password);
    const c = backend.client();
    let signIn: any;
    for (let i = 0; i < 12; i++) signIn = await c.auth.signInWithPassword({ email, password: 'Wrong-pass-9!' });
    expect(signIn.error).toMatchObject({ status: 429, code: 'over_request_rate_limit' });

    const target = freshEmail();
    let mail: any;
    for (let i = 0; i < 7; i++) mail = await c.auth.resetPasswordForEmail(target);
    expect(mail.error).toMatchObject({ status: 429, code: 'over_email_send_rate_limit' });

    let check: any;
    for (let i = 0; i < 32; i++) check = await c.rpc('signup_username_in_use', { p_username: `name${i}` });
    expect(check.status).toBe(429);
    expect(check.error.code).toBe('over_request_rate_limit');
  });
});
