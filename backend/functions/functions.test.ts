import { createHmac } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import cases from './_shared/checkout-cases.json';
import { isAllowedReturnUrl, planCheckout, type CheckoutOrder } from './_shared/checkout.ts';
import { createVoiceToken, dmRoomName, participantNameOf } from './_shared/livekit.ts';
import { checkoutHandler } from './create-platform-checkout/index.ts';
import { livekitTokenHandler } from './livekit-token/index.ts';

const decode = (part: string) => JSON.parse(Buffer.from(part, 'base64url').toString());
const verifyHs256 = (token: string, secret: string) => {
  const [h, b, s] = token.split('.');
  return createHmac('sha256', secret).update(`${h}.${b}`).digest('base64url') === s;
};
const env = (vars: Record<string, string>) => (n: string) => vars[n];
const post = (body: unknown, token = 'tok', origin = 'http://localhost:5173') =>
  new Request('http://fn.test/', {
    method: 'POST',
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json', origin },
    body: JSON.stringify(body),
  });

describe('checkout rules', () => {
  it.each(cases.map((c) => [c.name, c] as const))('%s', (_, c) => {
    const plan = planCheckout(c.body);
    if ('error' in c) expect(plan).toEqual({ error: c.error });
    else expect(plan).toMatchObject({ quantity: c.quantity, amountCents: c.amountCents, label: c.label });
  });

  it('return addresses must be on an allowed origin', () => {
    const allowed = ['halvane://localhost', 'https://app.example.org'];
    for (const ok of ['halvane://localhost/?billing_success=1', 'https://app.example.org/?billing_cancel=1', 'HTTPS://APP.example.org'])
      expect(isAllowedReturnUrl(ok, allowed), ok).toBe(true);
    for (const bad of ['https://evil.example/?billing_success=1', 'https://app.example.org.evil.example/', 'https://app.example.org@evil.example/',
      'javascript:alert(1)', '//app.example.org/', 'https://app.example.org\\@evil.example', ' https://app.example.org/', 42])
      expect(isAllowedReturnUrl(bad, allowed), String(bad)).toBe(false);
  });
});

describe('voice tokens', () => {
  it('are HS256 JWTs for one room, the caller as identity', async () => {
    const token = await createVoiceToken({ apiKey: 'key1', apiSecret: 'sekret', identity: 'u1', name: 'Ann', room: 'dm-a-b', now: 1000, ttlSeconds: 60 });
    expect(verifyHs256(token, 'sekret')).toBe(true);
    expect(verifyHs256(token, 'other')).toBe(false);
    expect(decode(token.split('.')[0])).toEqual({ alg: 'HS256', typ: 'JWT' });
    expect(decode(token.split('.')[1])).toMatchObject({
      iss: 'key1', sub: 'u1', name: 'Ann', nbf: 1000, exp: 1060,
      video: { room: 'dm-a-b', roomJoin: true, canPublish: true, canSubscribe: true },
    });
  });

  it('call rooms are the same whoever starts; names fall back to "User"', () => {
    expect(dmRoomName('b-2', 'a-1')).toBe(dmRoomName('a-1', 'b-2'));
    expect(participantNameOf('  Ann ')).toBe('Ann');
    for (const bad of ['', '   ', 'x'.repeat(129), 'a\nb', null, 5]) expect(participantNameOf(bad)).toBe('User');
  });

  const deps = (allowed: string[]) => ({
    env: env({ LIVEKIT_URL: 'wss://voice.example', LIVEKIT_API_KEY: 'k', LIVEKIT_API_SECRET: 's' }),
    userOf: async (t: string) => (t === 'tok' ? { id: 'me' } : null),
    canJoin: async (_: string, room: string) => allowed.includes(room),
  });

  it('the handler admits by the room rule and ignores the identity asked for', async () => {
    const handler = livekitTokenHandler(deps(['dm-me-you']));
    const ok = await handler(post({ roomName: 'dm-me-you', participantName: 'Me', participantIdentity: 'someone-else' }));
    expect(ok.status).toBe(200);
    const { token, url } = await ok.json();
    expect(url).toBe('wss://voice.example');
    expect(decode(token.split('.')[1])).toMatchObject({ sub: 'me', video: { room: 'dm-me-you' } });
    expect((await handler(post({ roomName: 'dm-x-y' }))).status).toBe(403);
    expect((await handler(post({ roomName: 'dm-me-you' }, 'bad'))).status).toBe(401);
    expect((await handler(post({ participantName: 'x' }))).status).toBe(400);
  });
});

describe('checkout handler', () => {
  const orders: CheckoutOrder[] = [];
  const handler = (provider = true) =>
    checkoutHandler({
      env: env({ APP_ORIGINS: 'http://localhost:5173' }),
      userOf: async (t) => (t === 'tok' ? { id: 'me' } : null),
      recordPurchase: async (o) => void orders.push(o),
      provider: provider ? { name: 'fake', checkoutUrl: async (o) => `https://pay.example/${o.id}` } : null,
      newId: () => `id${orders.length}`,
    });
  const body = { kind: 'platform_token_pack', planKey: 'token_pack_100', successUrl: 'http://localhost:5173/?billing_success=1', cancelUrl: 'http://localhost:5173/?billing_cancel=1' };

  it('records the order priced by the plan and answers the provider page', async () => {
    const res = await handler()(post({ ...body, amountCents: 1 }));
    expect(await res.json()).toEqual({ url: 'https://pay.example/id0' });
    expect(res.headers.get('access-control-allow-origin')).toBe('http://localhost:5173');
    expect(orders[0]).toMatchObject({ userId: 'me', quantity: 100, amountCents: 100, successUrl: body.successUrl });
  });

  it('refuses strangers, foreign return addresses and missing providers', async () => {
    expect((await handler()(post(body, 'nope'))).status).toBe(401);
    const evil = await handler()(post({ ...body, successUrl: 'https://evil.example/' }));
    expect([evil.status, await evil.json()]).toEqual([400, { error: 'Return addresses must point to the app.' }]);
    expect(await (await handler(false)(post(body))).json()).toEqual({ error: 'Payments are not configured.' });
  });
});
