import { describe, expect, it } from 'vitest';
import domains from './data/disposableEmailDomains.json';
import {
  AGE_RANGES,
  canonicalizeSignupEmail,
  getEmailDomain,
  isBlockedSignupEmailDomain,
  isWellFormedEmail,
  normalizeUsernameInput,
  suggestUsername,
} from './signupRules';

describe('usernames', () => {
  it.each([
    ['Jo Doe!', 'jodoe'],
    ['Al_Ex', 'al_ex'],
    ['émile-zola.99', 'milezola99'],
    ['abcdefghijklmnopqrstuvwxyz', 'abcdefghijklmnopqrst'],
    ['   ', ''],
  ])('normalizeUsernameInput(%j) = %j', (input, expected) => {
    expect(normalizeUsernameInput(input)).toBe(expected);
  });

  const fixed = () => 0.5; // → 550
  it.each([
    ['a@b.co', 'Jo  Doe', 'jo_doe'],
    ['', 'Al', 'al_550'],
    ['', '  ', 'member'],
    ['sam.smith@x.io', '   ', 'samsmith'],
    ['ab@x.io', '', 'ab_550'],
    ['', '!!', 'member_550'],
    ['@x.io', '', 'member'],
    ['', 'A Very Long Display Name Indeed', 'a_very_long_display_'],
  ])('suggestUsername(%j, %j) = %j', (email, name, expected) => {
    expect(suggestUsername(email, name, fixed)).toBe(expected);
  });

  it('draws the suffix from 100 to 999', () => {
    expect(suggestUsername('', 'Al', () => 0)).toBe('al_100');
    expect(suggestUsername('', 'Al', () => 0.999999)).toBe('al_999');
    expect(suggestUsername('', 'Al')).toMatch(/^al_[1-9]\d\d$/);
  });
});

describe('sign-up e-mail', () => {
  it.each([
    [' Jo.Doe+News@Example.COM ', 'jo.doe@example.com'],
    ['jo@example.com', 'jo@example.com'],
    ['a+b+c@x.io', 'a@x.io'],
    ['+tag@x.io', '@x.io'],
    ['jo+tag@', 'jo+tag@'],
    ['@x.io', '@x.io'],
    ['no-at-sign+x', 'no-at-sign+x'],
    ['a+1@b@c.io', 'a@b@c.io'],
  ])('canonicalizeSignupEmail(%j) = %j', (input, expected) => {
    expect(canonicalizeSignupEmail(input)).toBe(expected);
  });

  it.each([
    ['Jo@Mailinator.com', 'mailinator.com', true],
    ['jo@mailinator.com.', 'mailinator.com', true],
    ['jo@mailinator.com...', 'mailinator.com', true],
    ['jo@eu.mailinator.com', 'eu.mailinator.com', false],
    ['jo@notmailinator.com', 'notmailinator.com', false],
    ['jo@example.com', 'example.com', false],
    ['no-at-sign', '', false],
    ['jo@', '', false],
  ])('%j: domain %j, blocked %s', (email, domain, blocked) => {
    expect(getEmailDomain(email)).toBe(domain);
    expect(isBlockedSignupEmailDomain(email)).toBe(blocked);
  });

  it('blocks all ten built-in domains', () => {
    expect(domains).toHaveLength(10);
    for (const d of domains) expect(isBlockedSignupEmailDomain(`x@${d.toUpperCase()}`)).toBe(true);
  });

  it.each([
    ['jo@example.com', true],
    ['jo@sub.example.co.uk', true],
    ['jo@example', false],
    ['jo doe@example.com', false],
    ['jo@@example.com', false],
    ['jo@example.', false],
    ['@example.com', false],
  ])('isWellFormedEmail(%j) = %s', (email, expected) => {
    expect(isWellFormedEmail(email)).toBe(expected);
  });

  it('orders the age ranges', () => {
    expect(AGE_RANGES).toEqual([
      { value: 'under_13', label: 'Under 13' },
      { value: '13_17', label: '13–17' },
      { value: '18_plus', label: '18+' },
    ]);
  });
});
