import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createHmac } from 'node:crypto';
import type { SupabaseClient } from '@supabase/supabase-js';
import cases from '../functions/_shared/checkout-cases.json';
import { startBackend, type Backend } from './harness';

const LIVEKIT = ['--livekit-url', 'wss://voice.test', '--livekit-key', 'test-key', '--livekit-secret', 'test-secret-of-the-voice-service'];

let backend: Backend;
const users: Record<string, { c: SupabaseClient; id: string; token: string }> = {};

async function signedIn(name: string) {
  const email = `${name}@example.com`;
  const { client: c, id, token } = await backend.signedInUser(email, 'Pass-word-123!', { username: name, display_name: name });
  users[name] = { c, id, token };
}

beforeAll(async () => {
  backend = await startBackend({ extraArgs: LIVEKIT });
  for (const n of ['alice', 'bob', 'carol']) await signedIn(n);
});
afterAll(async () => {
  await backend?.stop();
});

describe('livekit-token', () => {
  // The client's plain POST (no publishable key header).
  const ask = (token: string | null, body: unknown) =>
    fetch(`${backend.url}/functions/v1/livekit-token`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
      body: JSON.stringify(body),
    });
  const room = () => `dm-${[users.alice.id, users.bob.id].sort().join('-')}`;

  it('gives both users of a call a token for that room only, signed with the configured secret', async () => {
    for (const who of ['alice', 'bob']) {
      const res = await ask(users[who].token, { roomName: room(), participantName: who, participantIdentity: users.carol.id });
      expect(res.status).toBe(200);
      const { token, url } = await res.json();
      expect(url).toBe('wss://voice.test');
      const [h, b, s] = token.split('.');
      expect(createHmac('sha256', 'test-secret-of-the-voice-service').update(`${h}.${b}`).digest('base64url')).toBe(s);
      const claims = JSON.parse(Buffer.from(b, 'base64url').toString());
      expect(claims).toMatchObject({
        iss: 'test-key', sub: users[who].id, name: who,
        video: { room: room(), roomJoin: true, canPublish: true, canSubscribe: true },
      });
      expect(claims.exp).toBeGreaterThan(Date.now() / 1000);
      expect(Object.keys(claims.video)).not.toContain('roomAdmin');
    }
  });

  it('refuses strangers, unknown rooms and callers without a session', async () => {
    const [a, b] = [users.alice.id, users.bob.id].sort();
    expect((await ask(users.carol.token, { roomName: room() })).status).toBe(403);
    expect((await ask(users.alice.token, { roomName: `dm-${b}-${a}` })).status).toBe(403); // not the sorted name
    expect((await ask(users.alice.token, { roomName: `dm-${a}-${a}` })).status).toBe(403);
    expect((await ask(users.alice.token, { roomName: '42' })).status).toBe(403); // no such voice channel
    expect((await ask(null, { roomName: room() })).status).toBe(401);
    expect((await ask(backend.anonKey, { roomName: room() })).status).toBe(401);
    expect((await ask(users.alice.token, {})).status).toBe(400);
  });
});

describe('create-platform-checkout', () => {
  const origin = () => backend.url;
  const returns = () => ({ successUrl: `${origin()}/?billing_success=1`, cancelUrl: `${origin()}/?billing_cancel=1` });
  const balance = async (who: string) =>
    (await users[who].c.from('users').select('token_balance').eq('auth_id', users[who].id).single()).data!.token_balance as number;
  const start = async (who: string, body: object) => {
    const { data, error } = await users[who].c.functions.invoke('create-platform-checkout', { body: { ...body, ...returns() } });
    if (error) throw new Error(JSON.stringify(await error.context.json()));
    return data.url as string;
  };
  const press = (url: string, button: 'pay' | 'cancel') => fetch(`${url}/${button}`, { method: 'POST', redirect: 'manual' });

  it.each(cases.map((c) => [c.name, c] as const))('applies the shared rules: %s', async (_, c) => {
    const body = Array.isArray(c.body) ? c.body : { ...c.body, ...returns() };
    const { data, error } = await users.carol.c.functions.invoke('create-platform-checkout', { body });
    if ('error' in c) {
      expect(error).not.toBeNull();
      expect(await error.context.json()).toEqual({ error: c.error });
    } else {
      expect(error).toBeNull();
      const page = await (await fetch(data.url)).text();
      expect(page).toContain(c.label);
      expect(page).toContain(`$${(c.amountCents / 100).toLocaleString('en-US', { minimumFractionDigits: 2 })}`);
    }
  });

  it('paying credits the tokens once, however often the page is submitted', async () => {
    const url = await start('alice', { kind: 'platform_token_pack', planKey: 'token_pack_500' });
    const page = await (await fetch(url)).text();
    expect(page).toMatch(/>Pay</);
    expect(page).toMatch(/>Cancel</);
    const before = await balance('alice');
    const answers = await Promise.all([press(url, 'pay'), press(url, 'pay'), press(url, 'pay')]);
    for (const r of answers) {
      expect(r.status).toBe(303);
      expect(r.headers.get('location')).toBe(returns().successUrl);
    }
    expect(await balance('alice')).toBe(before + 500);
    expect((await press(url, 'pay')).headers.get('location')).toBe(returns().successUrl);
    expect((await press(url, 'cancel')).headers.get('location')).toBe(returns().successUrl); // paid stays paid
    expect(await balance('alice')).toBe(before + 500);
    const { data: ledger } = await users.alice.c.from('token_ledger').select('delta, reason');
    expect(ledger).toEqual([{ delta: 500, reason: 'purchase' }]);
  });

  it('cancelling credits nothing and returns with the cancel parameter', async () => {
    const url = await start('bob', { kind: 'platform_token_pack', planKey: 'custom_token_pack', quantity: 1234 });
    const cancel = await press(url, 'cancel');
    expect([cancel.status, cancel.headers.get('location')]).toEqual([303, returns().cancelUrl]);
    expect((await press(url, 'pay')).headers.get('location')).toBe(returns().cancelUrl);
    expect(await balance('bob')).toBe(0);
  });

  it('refuses callers without a session, foreign return addresses, and clients writing balances', async () => {
    const anon = await backend.client().functions.invoke('create-platform-checkout', {
      body: { kind: 'platform_token_pack', planKey: 'token_pack_100', ...returns() },
    });
    expect(anon.error?.context.status).toBe(401);
    const evil = await users.bob.c.functions.invoke('create-platform-checkout', {
      body: { kind: 'platform_token_pack', planKey: 'token_pack_100', successUrl: 'https://evil.example/', cancelUrl: returns().cancelUrl },
    });
    expect(await evil.error?.context.json()).toEqual({ error: 'Return addresses must point to the app.' });
    const forged = await users.bob.c.rpc('complete_token_purchase', { p_purchase_id: 'x'.repeat(43) });
    expect(forged.error).not.toBeNull();
    expect((await fetch(`${backend.url}/pay/checkout/${'x'.repeat(43)}`)).status).toBe(404);
  });
});
