import { describe, expect, it } from 'vitest';
import { checkPassword, getPasswordStrength } from './passwordPolicy';

describe('checkPassword', () => {
  it.each([
    // password, valid, score, unmet keys
    ['', false, 0, ['length', 'uppercase', 'lowercase', 'number', 'special']],
    ['Abcdefgh1!x', false, 4, ['length']], // 11 characters, everything else met
    ['Abcdefgh1!xy', true, 5, []], // 12 characters
    ['ABCDEFGH1!XY', false, 4, ['lowercase']], // 12, only the lowercase letter missing
    ['Abcdefghijk1 ', true, 5, []], // a space counts as special and is not trimmed
    ['Äbcdefghijk1', false, 4, ['uppercase']], // non-ASCII letters are special, not uppercase
    ['abcdefghijkl', false, 2, ['uppercase', 'number', 'special']],
  ])('%j → valid %s, score %i', (password, valid, score, unmet) => {
    const result = checkPassword(password);
    expect(result.valid).toBe(valid);
    expect(result.score).toBe(score);
    expect(result.requirements.filter((r) => !r.met).map((r) => r.key)).toEqual(unmet);
  });

  it('lists the requirements in order with their labels', () => {
    expect(checkPassword('x').requirements.map((r) => [r.key, r.label])).toEqual([
      ['length', 'At least 12 characters'],
      ['uppercase', 'One uppercase letter'],
      ['lowercase', 'One lowercase letter'],
      ['number', 'One number'],
      ['special', 'One special character'],
    ]);
  });
});

describe('strength meter', () => {
  it.each([
    [0, 0, '#FF3B30', 'Weak'],
    [1, 1, '#FF3B30', 'Weak'],
    [2, 2, '#FF9500', 'Fair'],
    [3, 3, '#FFCC00', 'Good'],
    [4, 4, '#34C759', 'Strong'],
    [5, 4, '#34C759', 'Strong'],
  ])('score %i fills %i segments, %s %s', (score, filled, color, label) => {
    expect(getPasswordStrength(score)).toEqual({ filled, color, label });
  });
});
