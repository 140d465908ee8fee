import { describe, expect, it } from 'vitest';
import terms from './data/blockedTerms.json';
import { canSubmitSignIn, canSubmitSignUp, type SignUpForm, validateSignUpForm } from './signUpValidation';

const good: SignUpForm = {
  identifier: '  New.User@Example.com ',
  password: 'Correct-horse-7',
  confirmation: 'Correct-horse-7',
  displayName: ' New User ',
  username: 'new_user',
  ageRange: '18_plus',
  marketingOptIn: true,
};
const blocked = `x${(terms as string[])[0]}x`;

describe('sign-up checks', () => {
  it.each<[string, Partial<SignUpForm>, string | null]>([
    ['a complete form passes', {}, null],
    // Each row breaks the named check and every later one: the earliest failure is reported.
    ['bad e-mail first', { identifier: 'nope', password: 'weak', displayName: '', ageRange: null }, 'Email required'],
    ['disposable domain (trailing dot)', { identifier: 'a@yopmail.com.', password: 'weak' }, 'Email unavailable'],
    ['sub-domain of a disposable domain is fine', { identifier: 'a@eu.yopmail.com' }, null],
    ['11 characters', { password: 'Abcdefgh1!x', confirmation: 'Abcdefgh1!x' }, 'Password too weak'],
    ['12 characters without lowercase', { password: 'ABCDEFGH1!XY', confirmation: 'ABCDEFGH1!XY' }, 'Password too weak'],
    ['mismatch before display name', { confirmation: 'Correct-horse-8', displayName: 'x' }, 'Passwords do not match'],
    ['display name of one letter', { displayName: ' A ', username: 'x' }, 'Display name needed'],
    ['username normalising to two characters', { username: 'A!b', displayName: blocked }, 'Username needed'],
    ['blocked username before blocked display name', { username: blocked, displayName: blocked }, 'Username unavailable'],
    ['blocked display name before age', { displayName: blocked, ageRange: null }, 'Display name unavailable'],
    ['no age range', { ageRange: null }, 'Age range required'],
    ['under 13', { ageRange: 'under_13' }, 'Account unavailable'],
  ])('%s', (_name, change, title) => {
    expect(validateSignUpForm({ ...good, ...change })?.title ?? null).toBe(title);
  });

  it('uses the exact texts of the last checks', () => {
    expect(validateSignUpForm({ ...good, ageRange: 'under_13' })).toEqual({
      title: 'Account unavailable',
      message: 'Halvane currently requires users to be at least 13 years old.',
    });
    expect(validateSignUpForm({ ...good, username: blocked })?.message).toBe(
      'Username contains a word that is not allowed.',
    );
  });

  it.each<[Partial<SignUpForm>, boolean]>([
    [{}, true],
    [{ ageRange: 'under_13' }, false],
    [{ ageRange: null }, false],
    [{ username: 'ab' }, false],
    [{ confirmation: '' }, false],
    [{ identifier: 'a@b' }, false],
  ])('create button with %j: %s', (change, enabled) => {
    expect(canSubmitSignUp({ ...good, ...change })).toBe(enabled);
  });

  it('enables sign-in with an identifier and a password', () => {
    expect(canSubmitSignIn(' jo ', 'x')).toBe(true);
    expect(canSubmitSignIn('  ', 'x')).toBe(false);
    expect(canSubmitSignIn('jo', '')).toBe(false);
  });
});
