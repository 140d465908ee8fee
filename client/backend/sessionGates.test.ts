import { describe, expect, it } from 'vitest';
import { decideAuthGate } from './sessionGates';
import { isMissingFunctionError, isStaleRefreshTokenError, toBackendError } from './errors';

describe('sign-in group gate', () => {
  it.each([
    ['no session', { hasSession: false, screen: 'login', recovery: false, addingAccount: false }, { kind: 'show' }],
    ['signed in on login', { hasSession: true, screen: 'login', recovery: false, addingAccount: false }, { kind: 'redirect', to: '/(shell)' }],
    ['signed in, adding an account', { hasSession: true, screen: 'login', recovery: false, addingAccount: true }, { kind: 'show' }],
    ['signed in with recovery on login', { hasSession: true, screen: 'login', recovery: true, addingAccount: false }, { kind: 'redirect', to: '/(auth)/reset-password' }],
    ['signed in with recovery on reset-password', { hasSession: true, screen: 'reset-password', recovery: true, addingAccount: false }, { kind: 'show' }],
    ['signed in on reset-password without recovery', { hasSession: true, screen: 'reset-password', recovery: false, addingAccount: false }, { kind: 'show' }],
    ['recovery flag without a session', { hasSession: false, screen: 'login', recovery: true, addingAccount: false }, { kind: 'show' }],
  ])('%s', (_, input, expected) => {
    expect(decideAuthGate(input)).toEqual(expected);
  });
});

describe('Backend errors', () => {
  it('normalise to {message, code} and recognise the named codes', () => {
    expect(toBackendError({ message: 'dup', code: '23505', details: 'x' })).toEqual({ message: 'dup', code: '23505' });
    expect(toBackendError('boom')).toEqual({ message: 'boom', code: '' });
    expect(toBackendError(null, 'fallback')).toEqual({ message: 'fallback', code: '' });
    expect(isMissingFunctionError({ message: 'Could not find the function', code: 'PGRST202' })).toBe(true);
    expect(isStaleRefreshTokenError({ message: 'Invalid Refresh Token: Refresh Token Not Found' })).toBe(true);
    expect(isStaleRefreshTokenError({ message: 'network down' })).toBe(false);
  });
});
