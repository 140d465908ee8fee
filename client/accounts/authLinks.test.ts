import { afterEach, describe, expect, it } from 'vitest';
import {
  buildAuthCallbackUrl,
  collectCallbackParams,
  getAuthCallbackUrl,
  planAuthCallback,
  sanitizeRedirectPath,
} from './authLinks';
import { APP_PUBLIC_ORIGIN } from '../runtime/config';

describe('sanitizeRedirectPath', () => {
  it.each([
    ['/channels/4', '/channels/4'],
    ['/', '/'],
    ['//evil.example/x', '/(shell)'],
    ['https://evil.example', '/(shell)'],
    ['channels', '/(shell)'],
    ['', '/(shell)'],
    [undefined, '/(shell)'],
    [['/first', '/second'], '/first'],
    [['//first', '/second'], '/(shell)'],
  ])('%j → %j', (input, expected) => {
    expect(sanitizeRedirectPath(input as any)).toBe(expected);
  });
});

describe('auth callback URL', () => {
  it.each([
    [undefined, 'https://app.example/auth/callback'],
    ['recovery', 'https://app.example/auth/callback?mode=recovery'],
    [{ redirectTo: '/(shell)' }, 'https://app.example/auth/callback?redirectTo=%2F%28shell%29'],
    [{ redirectTo: '/x', mode: 'signup' }, 'https://app.example/auth/callback?mode=signup&redirectTo=%2Fx'],
    [{ mode: '', redirectTo: '' }, 'https://app.example/auth/callback'],
  ])('%j → %s', (options, expected) => {
    expect(buildAuthCallbackUrl('https://app.example/', options as any)).toBe(expected);
  });

  const g = globalThis as any;
  afterEach(() => {
    delete g.window;
  });

  it('uses the page origin in a browser', () => {
    g.window = { location: { origin: 'http://127.0.0.1:4321', href: 'http://127.0.0.1:4321/' } };
    expect(getAuthCallbackUrl('recovery')).toBe('http://127.0.0.1:4321/auth/callback?mode=recovery');
  });

  it('uses the app public origin inside the desktop host and without a page', () => {
    const expected = `${APP_PUBLIC_ORIGIN}/auth/callback?mode=recovery`;
    g.window = { location: { origin: 'halvane://localhost' }, __HALVANE_INTERNALS__: {} };
    expect(getAuthCallbackUrl('recovery')).toBe(expected);
    g.window = { location: { origin: 'http://localhost:1' }, __HALVANE_IPC__: () => undefined };
    expect(getAuthCallbackUrl('recovery')).toBe(expected);
    delete g.window;
    expect(getAuthCallbackUrl('recovery')).toBe(expected);
  });
});

describe('callback parameters', () => {
  it.each([
    [
      'page query, then fragment, then initial link query and fragment; later wins',
      'http://h/auth/callback?code=page&mode=signup&mode=dup#code=frag&type=signup',
      'http://h/auth/callback?type=initial#refresh_token=r',
      { code: 'frag', mode: 'signup', type: 'initial', refresh_token: 'r' },
    ],
    ['no initial link', 'http://h/auth/callback#access_token=a&refresh_token=b', null, { access_token: 'a', refresh_token: 'b' }],
    ['empty', 'http://h/auth/callback', undefined, {}],
    ['encoded values', 'http://h/auth/callback?redirectTo=%2Fchannels%2F3', null, { redirectTo: '/channels/3' }],
  ])('%s', (_name, page, initial, expected) => {
    expect(collectCallbackParams(page, initial)).toEqual(expected);
  });

  it.each([
    ['fragment type=recovery without a route mode', { type: 'recovery' }, {}, true],
    ['route mode', {}, { mode: 'recovery' }, true],
    ['route type', {}, { type: ['recovery'] }, true],
    ['set mode', { mode: 'recovery' }, {}, true],
    ['sign-up', { type: 'signup' }, { mode: 'signup' }, false],
  ])('recovery: %s', (_name, params, route, expected) => {
    expect(planAuthCallback(params as any, route as any).recovery).toBe(expected);
  });

  it('takes the target from the set, else the route, sanitised', () => {
    expect(planAuthCallback({ redirectTo: '/a' }, { redirectTo: '/b' }).target).toBe('/a');
    expect(planAuthCallback({}, { redirectTo: '/b' }).target).toBe('/b');
    expect(planAuthCallback({ redirectTo: '//evil' }, { redirectTo: '/b' }).target).toBe('/(shell)');
  });

  it('carries code and tokens', () => {
    const plan = planAuthCallback(
      collectCallbackParams('http://h/auth/callback?code=c1#access_token=a&refresh_token=r', null),
      {},
    );
    expect(plan).toMatchObject({ code: 'c1', accessToken: 'a', refreshToken: 'r', recovery: false });
  });
});
