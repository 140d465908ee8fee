import { describe, expect, it } from 'vitest';
import { matchRoutes, type RouteObject } from 'react-router';
import { buildHref, buildRouteTree, routeToAddress, type RouteSpec } from './routeTree';

const files = [
  './_layout.tsx', './index.tsx', './+not-found.tsx', './account-switch.tsx', './auth/callback.tsx',
  './invite/[code].tsx', './join/[code].tsx',
  './(auth)/_layout.tsx', './(auth)/login.tsx', './(auth)/reset-password.tsx', './(auth)/login.test.tsx',
  './(shell)/_layout.tsx', './(shell)/index.tsx', './(shell)/friends.tsx', './(shell)/server-settings.tsx',
];

const toObjects = (route: RouteSpec): RouteObject =>
  route.index ? { id: route.id, index: true } : { id: route.id, path: route.path, children: route.children?.map(toObjects) };

const routes = [toObjects(buildRouteTree(files))];
const leaf = (address: string) => {
  const matches = matchRoutes(routes, address) ?? [];
  return matches.map((m) => m.route.id).join(' > ');
};

describe('file-based route table', () => {
  it.each([
    ['/', 'root > index'],
    ['/login', 'root > (auth)/ > (auth)/login'],
    ['/(auth)/login', 'root > (auth)/ > (auth)/login@(auth)/login'],
    ['/(shell)', 'root > (shell)/ > (shell)/index'],
    ['/friends', 'root > (shell)/ > (shell)/friends'],
    ['/(shell)/server-settings', 'root > (shell)/ > (shell)/server-settings@(shell)/server-settings'],
    ['/invite/AbC', 'root > invite/ > invite/[code]'],
    ['/auth/callback', 'root > auth/ > auth/callback'],
    ['/account-switch', 'root > account-switch'],
    ['/no/such/place', 'root > +not-found'],
  ])('%s matches %s', (address, expected) => {
    expect(leaf(address)).toBe(expected);
  });

  it('reads the code of an invite address', () => {
    expect(matchRoutes(routes, '/join/xyz')?.at(-1)?.params).toEqual({ code: 'xyz' });
  });

  it('keeps test files out of the table', () => {
    expect(JSON.stringify(buildRouteTree(files))).not.toContain('login.test');
  });
});

describe('route addresses', () => {
  it.each([
    ['/(auth)/login', '/login'],
    ['/(shell)', '/(shell)'],
    ['/(shell)/friends', '/friends'],
    ['/', '/'],
    ['/(auth)/login?mode=signin', '/login?mode=signin'],
  ])('%s → %s', (route, address) => {
    expect(routeToAddress(route)).toBe(address);
  });

  it('fills dynamic segments and puts other params in the query', () => {
    expect(buildHref('/invite/[code]', { code: 'a b', ref: 'x' })).toBe('/invite/a%20b?ref=x');
    expect(buildHref('/(shell)/server-settings', { serverId: 12 })).toBe('/server-settings?serverId=12');
  });
});
